#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// A JSON value for the program's writer: null, boolean, integer, floating-point number,
// string (8-bit program text, UTF-8 with a Windows-1252 fallback), array or object.
class JsonValue {
 public:
  enum class Kind { Null, Boolean, Integer, Number, String, Array, Object };

  JsonValue() noexcept = default;
  static JsonValue Boolean(bool value);
  static JsonValue Integer(int64_t value);
  static JsonValue Number(double value);
  static JsonValue String(std::string value);
  static JsonValue Array();
  static JsonValue Object();

  // Appends to an array.
  JsonValue &Add(JsonValue value);
  // Adds a member to an object; the writer puts members in its own order.
  JsonValue &Set(std::string name, JsonValue value);

  Kind GetKind() const noexcept { return kind; }

 private:
  friend class JsonWriter;
  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t integer = 0;
  double number = 0;
  std::string text;
  std::vector<JsonValue> elements;
  std::vector<std::pair<std::string, JsonValue>> members;
};

// The program's JSON text of a document: CRLF and blank indentation, members in descending
// order of MemberHash (ties by name), strings escaped per UTF-16 unit (also "\/"),
// numbers as %.15g (null for one that is not finite, which JSON cannot hold). Pure ASCII.
std::string WriteJson(const JsonValue &document);

// The member-order hash of a name: per UTF-16 unit c, hash = hash * 129 + c + 0x9E370001 mod 2^32.
uint32_t MemberHash(const std::string &name);
// The UTF-16 units of 8-bit program text: UTF-8, with every byte that is not part of a valid
// UTF-8 sequence read as Windows-1252.
std::u16string ProgramTextToUtf16(const std::string &text);
