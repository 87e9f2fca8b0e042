/*
 * Builds JSON documents as a tree of JsonValue and writes them as the program's ASCII JSON text.
 * The factories set a value's kind, and Add and Set append elements or members. WriteJson hands
 * the tree to JsonWriter, which recurses through Value, Array and Object. Every string goes
 * through ProgramTextToUtf16, and member names also go through MemberHash, whose value sets the
 * order members are written in rather than the order of the Set calls.
 */
#include "web/Json.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

JsonValue JsonValue::Boolean(bool value) {
  JsonValue v;
  v.kind = Kind::Boolean;
  v.boolean = value;
  return v;
}

JsonValue JsonValue::Integer(int64_t value) {
  JsonValue v;
  v.kind = Kind::Integer;
  v.integer = value;
  return v;
}

JsonValue JsonValue::Number(double value) {
  JsonValue v;
  v.kind = Kind::Number;
  v.number = value;
  return v;
}

JsonValue JsonValue::String(std::string value) {
  JsonValue v;
  v.kind = Kind::String;
  v.text = std::move(value);
  return v;
}

JsonValue JsonValue::Array() {
  JsonValue v;
  v.kind = Kind::Array;
  return v;
}

JsonValue JsonValue::Object() {
  JsonValue v;
  v.kind = Kind::Object;
  return v;
}

// Add does not check the kind; the writer reads elements only for a value of kind Array.
JsonValue &JsonValue::Add(JsonValue value) {
  elements.push_back(std::move(value));
  return *this;
}

// Set never replaces. A name set twice gives two members, both written, and the stable sort keeps
// them in the order they were set.
JsonValue &JsonValue::Set(std::string name, JsonValue value) {
  members.emplace_back(std::move(name), std::move(value));
  return *this;
}

// Windows-1252 bytes 0x80..0x9F; the five unassigned ones map to themselves, as the
// system's conversion does.
static const char16_t CP1252_HIGH[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                         0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                         0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                         0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Only bytes 0x80..0x9F are looked up in the table; any other byte is its own code unit, so 0xE9
// gives U+00E9.
static char16_t Cp1252(unsigned char c) noexcept { return c >= 0x80 && c < 0xA0 ? CP1252_HIGH[c - 0x80] : c; }

std::u16string ProgramTextToUtf16(const std::string &text) {
  std::u16string out;
  out.reserve(text.size());
  const auto *s = reinterpret_cast<const unsigned char *>(text.data());
  size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(c);
      i++;
      continue;
    }
    // The length and smallest code point of a well-formed sequence starting with c.
    size_t len = 0;
    uint32_t cp = 0, min = 0;
    // Example: C3 A9 has lead byte 0xC3, so len is 2 and cp is 0x03. The continuation byte adds
    // its low six bits 0x29, giving cp 0xE9. That is at least min 0x80, so U+00E9 is written and i
    // moves on by 2.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07, min = 0x10000;
    }
    // A lead byte of 0x80..0xC1 or 0xF5..0xFF leaves len at 0, and a sequence cut off by the end
    // of the text fails here; both fall back to a single byte.
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; k++) {
      if ((s[i + k] & 0xC0) != 0x80)
        ok = false;
      else
        cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not valid UTF-8.
    if (ok && (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)) ok = false;
    // A failed sequence consumes only its first byte, and the bytes after it are read again; E9 41
    // gives U+00E9 and then 'A'.
    if (!ok) {
      out.push_back(Cp1252(c));
      i++;
      continue;
    }
    // Code points above U+FFFF become a surrogate pair. For U+1F600, subtracting 0x10000 leaves
    // 0xF600, which gives 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

uint32_t MemberHash(const std::string &name) {
  uint32_t hash = 0;
  // The hash runs over UTF-16 units, so it depends on how the text decodes, not on its raw bytes,
  // and unsigned arithmetic wraps it mod 2^32. For example, "A" gives 0 * 129 + 0x41 + 0x9E370001
  // = 0x9E370042.
  for (char16_t c : ProgramTextToUtf16(name)) hash = hash * 129u + c + 0x9E370001u;
  return hash;
}

class JsonWriter {
 public:
  std::string out;

  void Value(const JsonValue &v, int level) {
    switch (v.kind) {
      case JsonValue::Kind::Null:
        out += "null";
        break;
      case JsonValue::Kind::Boolean:
        out += v.boolean ? "true" : "false";
        break;
      case JsonValue::Kind::Integer:
        out += std::to_string(v.integer);
        break;
      case JsonValue::Kind::Number: {
        // JSON has no infinity or NaN; "inf" or "nan" would make the whole document unreadable.
        if (!std::isfinite(v.number)) {
          out += "null";
          break;
        }
        char buf[64];
        // %.15g keeps at most 15 significant digits, so 0.1 prints as 0.1, 1e20 as 1e+20 and 3.0
        // as 3.
        std::snprintf(buf, sizeof buf, "%.15g", v.number);
        out += buf;
        break;
      }
      case JsonValue::Kind::String:
        String(v.text);
        break;
      case JsonValue::Kind::Array:
        Array(v, level);
        break;
      case JsonValue::Kind::Object:
        Object(v, level);
        break;
    }
  }

 private:
  void Indent(int level) {
    out += "\r\n";
    out.append(static_cast<size_t>(level), ' ');
  }

  void String(const std::string &text) {
    static const char HEX[] = "0123456789abcdef";
    out += '"';
    for (char16_t c : ProgramTextToUtf16(text)) {
      switch (c) {
        case '\b':
          out += "\\b";
          continue;
        case '\t':
          out += "\\t";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '/':
          out += "\\/";
          continue;
        default:
          break;
      }
      if (c >= 0x20 && c < 0x80) {
        out += static_cast<char>(c);
      } else {
        out += "\\u";
        out += HEX[(c >> 12) & 15];
        out += HEX[(c >> 8) & 15];
        out += HEX[(c >> 4) & 15];
        out += HEX[c & 15];
      }
    }
    out += '"';
  }

  void Array(const JsonValue &v, int level) {
    if (v.elements.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    Indent(level + 1);
    bool first = true;
    for (const JsonValue &e : v.elements) {
      if (!first) out += ',';
      first = false;
      Value(e, level + 1);
    }
    out += ']';
  }

  void Object(const JsonValue &v, int level) {
    if (v.members.empty()) {
      out += "{}";
      return;
    }
    // The pointers stay valid because v is const and its members do not change while they are
    // written.
    std::vector<std::pair<uint32_t, const std::pair<std::string, JsonValue> *>> order;
    order.reserve(v.members.size());
    for (const auto &m : v.members) order.emplace_back(MemberHash(m.first), &m);
    // Members are sorted by descending hash, with ties broken by ascending byte-wise name.
    std::stable_sort(order.begin(), order.end(), [](const auto &a, const auto &b) {
      if (a.first != b.first) return a.first > b.first;
      return a.second->first < b.second->first;
    });
    out += '{';
    bool first = true;
    for (const auto &[hash, m] : order) {
      if (!first) out += ',';
      first = false;
      // Each member starts on its own line one level deeper, and the closing brace returns to the
      // object's own level.
      Indent(level + 1);
      String(m->first);
      out += ": ";
      Value(m->second, level + 1);
    }
    Indent(level);
    out += '}';
  }
};

std::string WriteJson(const JsonValue &document) {
  JsonWriter w;
  w.Value(document, 0);
  return std::move(w.out);
}
