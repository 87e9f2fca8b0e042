/*
 * Tests the text helpers of the web layer one by one: password hashing, query and form parsing,
 * percent-decoding, date normalization, time formatting and strict integer parsing. Each test
 * feeds fixed inputs and compares against fixed expected strings, so the tests share no state and
 * need no order of calls.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "base/DateTime.h"
#include "web/HTTPServer.h"
#include "web/WebFormat.h"

namespace {

// The digests are 32-character uppercase hex strings. An empty password still yields a digest, and
// the last check shows the hash depends on letter case.
TEST(PasswordHash, SaltedMd5InUpperCaseHex) {
  // md5("QuillantMorvexTabri") and md5("QuillantMorvexTabrisecret"), by an independent tool.
  EXPECT_EQ(PasswordHash(""), "615AEA3F5750ED18BE5F2DFBFFB5692D");
  EXPECT_EQ(PasswordHash("secret"), "ABE2A76946B94BB1AF5CAC529A748E33");
  // The 8-bit byte is hashed as given, with no conversion to another encoding first.
  EXPECT_EQ(PasswordHash("s\xe9"), "9CA1E272C2B9F617BEB842C0120ED9ED");  // 8-bit text as it stands
  EXPECT_NE(PasswordHash("Secret"), PasswordHash("secret"));
}

TEST(Params, QueryAndFormPairs) {
  // Trace: "+" becomes a space. "a%3Db=c" decodes to "a=b=c" and then splits at the first "=". The
  // empty piece between "&&" is dropped, so five pairs remain. "flag" has no "=" and gets an empty
  // value. "%41%4a" becomes "AJ", while "%zz" and the cut-off "%4" stay as literal text.
  WebParams p = ParseParams("command=SLOT+2+START&a%3Db=c&&empty=&flag&x=%41%4a%zz%4");
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[0], (std::pair<std::string, std::string>{"command", "SLOT 2 START"}));
  // Decoding comes before the split at "=".
  EXPECT_EQ(p[1], (std::pair<std::string, std::string>{"a", "b=c"}));
  EXPECT_EQ(p[2], (std::pair<std::string, std::string>{"empty", ""}));
  EXPECT_EQ(p[3], (std::pair<std::string, std::string>{"flag", ""}));
  EXPECT_EQ(p[4], (std::pair<std::string, std::string>{"x", "AJ%zz%4"}));
  // Empty input gives no pairs at all, not one empty pair.
  EXPECT_TRUE(ParseParams("").empty());
}

TEST(Params, RawBodyKeepsNamesAndDecodesValues) {
  // Here names stay undecoded ("%6d" survives), while values still have both "+" and "%20" turned
  // into spaces.
  WebParams p = ParseRawBody("Com%6dand=SLOT+1%20STOP&x");
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0], (std::pair<std::string, std::string>{"Com%6dand", "SLOT 1 STOP"}));
  EXPECT_EQ(p[1], (std::pair<std::string, std::string>{"x", ""}));
}

TEST(Params, LookupCase) {
  // Two names that differ only in case, so the flag decides which one matches.
  WebParams p{{"Command", "a"}, {"command", "b"}};
  // With true, "Command" matches first and wins. With false, only the exact name "command"
  // matches. An absent name gives an empty string.
  EXPECT_EQ(ParamValue(p, "command", true), "a");
  EXPECT_EQ(ParamValue(p, "command", false), "b");
  EXPECT_EQ(ParamValue(p, "other", true), "");
}

TEST(Params, StrictPercentDecodeRejectsBadEscapes) {
  std::string out;
  // With these flags "+" stays literal. The call returns false for a truncated escape or one with
  // non-hex digits.
  EXPECT_TRUE(PercentDecode("/a%20b+c", false, true, out));
  EXPECT_EQ(out, "/a b+c");
  EXPECT_FALSE(PercentDecode("/a%2", false, true, out));
  EXPECT_FALSE(PercentDecode("/a%g0", false, true, out));
}

TEST(Formats, NormalizeDate) {
  // Month and day are padded to two digits and the year to at least four. Text after a full date
  // is cut off. Month 13 and day 45 are not range-checked. A wrong separator, leading text or a
  // missing day give an empty result.
  const std::pair<const char *, const char *> cases[] = {
      {"2010-5-3", "2010-05-03"},
      {"2010-05-03T00:00", "2010-05-03"},
      {"10-1-1", "0010-01-01"},
      {"2010-13-45x", "2010-13-45"},
      {"", ""},
      {"2010/05/03", ""},
      {"x2010-05-03", ""},
      {"2010-5", ""},
      {"12345-1-1", "12345-01-01"},
  };
  for (const auto &[in, out] : cases) EXPECT_EQ(NormalizeDate(in), out) << in;
  // A year too large to parse throws instead of wrapping.
  EXPECT_THROW(NormalizeDate("99999999999999999999-1-1"), std::runtime_error);
}

TEST(Formats, UsAndIsoTimesDropMilliseconds) {
  double t = EncodeDateTime({2010, 5, 3, 14, 5, 9, 0});
  EXPECT_EQ(FormatUsTime(t), "05/03/2010 14:05:09");
  EXPECT_EQ(FormatIsoTime(t), "2010-05-03T14:05:09");
  // Rounded to the millisecond first, then whole seconds shown.
  EXPECT_EQ(FormatUsTime(EncodeDateTime({2010, 5, 3, 23, 59, 59, 999})), "05/03/2010 23:59:59");
  // About 1000.6 ms past 14:05:09 rounds to 14:05:10.001, shown as whole second 10.
  EXPECT_EQ(FormatIsoTime(t + 0.9999 / 86400000.0 + 0.9996 / 86400.0), "2010-05-03T14:05:10");
  // 3599.9 s after 14:05:09 is 15:05:08.9. Seconds are cut off, not rounded, so 08 is shown.
  EXPECT_EQ(FormatUsTime(t + 3599.89990234375 / 86400.0), "05/03/2010 15:05:08");
}

TEST(Formats, StrToInt) {
  EXPECT_EQ(StrToInt("0"), 0);
  EXPECT_EQ(StrToInt("007"), 7);
  EXPECT_EQ(StrToInt("2147483647"), 2147483647);
  EXPECT_EQ(StrToInt("-2147483648"), INT32_MIN);
  // Rejected inputs: out of range, too many digits, empty, trailing text, a lone sign and a
  // leading space. The message quotes the input exactly.
  for (const char *bad : {"2147483648", "99999999999999999999", "", "12a", "-", " 1"}) {
    try {
      StrToInt(bad);
      ADD_FAILURE() << bad;
    } catch (const std::runtime_error &e) {
      EXPECT_EQ(std::string(e.what()), std::string("'") + bad + "' is not a valid integer value");
    }
  }
}

}  // namespace
