#include <gtest/gtest.h>

#include <limits>

#include "web/Json.h"

namespace {

// Set adds the members as Name, ID, Recording, Source, yet the expected text below has Recording,
// ID, Source, Name, the order the hash test at the end confirms.
JsonValue SlotObject(bool recording, int id, const std::string &source, const std::string &name) {
  // Members are added out of order on purpose: the writer's hash decides the order.
  JsonValue o = JsonValue::Object();
  o.Set("Name", JsonValue::String(name));
  o.Set("ID", JsonValue::Integer(id));
  o.Set("Recording", JsonValue::Boolean(recording));
  o.Set("Source", JsonValue::String(source));
  return o;
}

// The second element follows "}," with no line break, and the closing bracket follows the last
// brace directly; member lines take two spaces of indentation and element lines one.
TEST(Json, SlotListExampleByteForByte) {
  JsonValue list = JsonValue::Array();
  list.Add(SlotObject(true, 0, "Line 1", "Studio"));
  list.Add(SlotObject(false, 1, "", "Slot 2"));
  EXPECT_EQ(
      WriteJson(list),
      "[\r\n {\r\n  \"Recording\": true,\r\n  \"ID\": 0,\r\n  \"Source\": \"Line 1\",\r\n  \"Name\": "
      "\"Studio\"\r\n },{\r\n  \"Recording\": false,\r\n  \"ID\": 1,\r\n  \"Source\": \"\",\r\n  \"Name\": "
      "\"Slot 2\"\r\n }]");
}

// Each slash in the date strings is written as an escaped slash, while spaces and colons pass
// unchanged.
TEST(Json, CalendarExampleByteForByte) {
  JsonValue event = JsonValue::Object();
  event.Set("start", JsonValue::String("05/03/2010 14:00:00"));
  event.Set("title", JsonValue::String("Studio"));
  event.Set("id", JsonValue::Integer(17));
  event.Set("end", JsonValue::String("05/03/2010 15:00:00"));
  JsonValue list = JsonValue::Array();
  list.Add(std::move(event));
  EXPECT_EQ(
      WriteJson(list),
      "[\r\n {\r\n  \"end\": \"05\\/03\\/2010 15:00:00\",\r\n  \"id\": 17,\r\n  \"title\": \"Studio\",\r\n "
      " \"start\": \"05\\/03\\/2010 14:00:00\"\r\n }]");
}

TEST(Json, DayListExampleByteForByte) {
  JsonValue list = JsonValue::Array();
  JsonValue a = JsonValue::Object();
  a.Set("Time", JsonValue::String("2010-05-03T14:00:00"));
  a.Set("ID", JsonValue::Integer(17));
  // A whole-valued double is written without a fraction, as 3600.
  a.Set("Duration", JsonValue::Number(3600));
  JsonValue b = JsonValue::Object();
  b.Set("ID", JsonValue::Integer(18));
  // A default-constructed JsonValue is written as null, so the member still appears in the output.
  b.Set("Duration", JsonValue());
  b.Set("Time", JsonValue::String("2010-05-03T15:00:00"));
  list.Add(std::move(a));
  list.Add(std::move(b));
  EXPECT_EQ(
      WriteJson(list),
      "[\r\n {\r\n  \"Duration\": 3600,\r\n  \"ID\": 17,\r\n  \"Time\": \"2010-05-03T14:00:00\"\r\n },{\r\n  "
      "\"Duration\": null,\r\n  \"ID\": 18,\r\n  \"Time\": \"2010-05-03T15:00:00\"\r\n }]");
}

TEST(Json, StringEscapesPerUtf16Unit) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/b", "\"a\\/b\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {"\x7f~ ", "\"\x7f~ \""},
      {"caf\xc3\xa9", "\"caf\\u00e9\""},           // UTF-8
      {"caf\xe9", "\"caf\\u00e9\""},               // a Latin-1 byte, read as Windows-1252
      {"\x80", "\"\\u20ac\""},                     // the euro sign of Windows-1252
      {"\xe2\x82\xac", "\"\\u20ac\""},             // the euro sign in UTF-8
      {"\xf0\x9f\x8e\xb5", "\"\\ud83c\\udfb5\""},  // outside the BMP: a surrogate pair
      {"\xc0\xaf", "\"\\u00c0\\u00af\""},          // an overlong form is not UTF-8
      {"\xe2\x82", "\"\\u00e2\\u201a\""},          // a truncated sequence
      {std::string("a\0b", 3), "\"a\\u0000b\""},
  };
  for (const auto &[text, json] : cases) EXPECT_EQ(WriteJson(JsonValue::String(text)), json) << text;
}

TEST(Json, NumbersAndScalars) {
  EXPECT_EQ(WriteJson(JsonValue::Number(3599.5)), "3599.5");
  EXPECT_EQ(WriteJson(JsonValue::Number(3600)), "3600");
  EXPECT_EQ(WriteJson(JsonValue::Number(0.05)), "0.05");
  // The float 3599.9 widened to double keeps its binary value, so the shortest digits that
  // round-trip that double are its full exact expansion.
  EXPECT_EQ(WriteJson(JsonValue::Number(static_cast<float>(3599.9))), "3599.89990234375");
  EXPECT_EQ(WriteJson(JsonValue::Number(1e20)), "1e+20");
  // JSON has no infinity or NaN.
  EXPECT_EQ(WriteJson(JsonValue::Number(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(WriteJson(JsonValue::Number(-std::numeric_limits<float>::infinity())), "null");
  EXPECT_EQ(WriteJson(JsonValue::Number(std::numeric_limits<double>::quiet_NaN())), "null");
  EXPECT_EQ(WriteJson(JsonValue::Integer(-42)), "-42");
  EXPECT_EQ(WriteJson(JsonValue::Boolean(false)), "false");
  EXPECT_EQ(WriteJson(JsonValue()), "null");
}

TEST(Json, EmptyAndNestedContainers) {
  EXPECT_EQ(WriteJson(JsonValue::Array()), "[]");
  EXPECT_EQ(WriteJson(JsonValue::Object()), "{}");
  JsonValue inner = JsonValue::Array();
  inner.Add(JsonValue::Integer(1)).Add(JsonValue::Integer(2));
  JsonValue o = JsonValue::Object();
  o.Set("a", std::move(inner));
  o.Set("b", JsonValue::Object());
  // Whichever member hashes higher is written first; the nested array's elements stay on one line
  // after a break at two spaces of indentation.
  std::string expected = MemberHash("a") > MemberHash("b") ? "{\r\n \"a\": [\r\n  1,2],\r\n \"b\": {}\r\n}"
                                                           : "{\r\n \"b\": {},\r\n \"a\": [\r\n  1,2]\r\n}";
  EXPECT_EQ(WriteJson(o), expected);
}

TEST(Json, MemberHashOrdersTheDocumentsMembers) {
  // The orders the service's documents are written in follow from the hash alone.
  EXPECT_GT(MemberHash("Recording"), MemberHash("ID"));
  EXPECT_GT(MemberHash("ID"), MemberHash("Source"));
  EXPECT_GT(MemberHash("Source"), MemberHash("Name"));
  EXPECT_GT(MemberHash("end"), MemberHash("id"));
  EXPECT_GT(MemberHash("title"), MemberHash("start"));
  // The empty name hashing to zero, and a one-byte name giving its byte value plus a fixed
  // constant, pin the function exactly rather than just its ordering.
  EXPECT_EQ(MemberHash(""), 0u);
  EXPECT_EQ(MemberHash("A"), 65u + 0x9E370001u);
}

}  // namespace
