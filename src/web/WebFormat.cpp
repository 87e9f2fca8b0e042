#include "web/WebFormat.h"

#include <cstdio>
#include <stdexcept>

#include "base/DateTime.h"
#include "base/TVorliskRegExpr.h"
#include "base/Text.h"

static int HexDigit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool PercentDecode(const std::string &text, bool plus_is_blank, bool strict, std::string &out) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '+' && plus_is_blank) {
      out += ' ';
    } else if (c == '%') {
      int hi = i + 2 < text.size() ? HexDigit(text[i + 1]) : -1;
      int lo = hi >= 0 ? HexDigit(text[i + 2]) : -1;
      if (lo < 0) {
        if (strict) return false;
        out += c;  // a lone "%" stays, as browsers leave it
      } else {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
      }
    } else {
      out += c;
    }
  }
  return true;
}

static std::string Decoded(const std::string &text) {
  std::string out;
  PercentDecode(text, true, false, out);
  return out;
}

// Splits text at every "&" into name=value pairs (empty pieces skipped). The server's own
// parsing decodes a whole piece before it splits, so an escaped "=" in a name splits there;
// the handler's raw-body fallback decodes only the value and takes names as they stand.
static WebParams SplitPairs(const std::string &text, bool decode_whole_piece) {
  WebParams params;
  size_t start = 0;
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    if (amp == std::string::npos) amp = text.size();
    if (amp > start) {
      std::string piece = text.substr(start, amp - start);
      if (decode_whole_piece) piece = Decoded(piece);
      size_t eq = piece.find('=');
      if (eq == std::string::npos)
        params.emplace_back(piece, std::string());
      else if (decode_whole_piece)
        params.emplace_back(piece.substr(0, eq), piece.substr(eq + 1));
      else
        params.emplace_back(piece.substr(0, eq), Decoded(piece.substr(eq + 1)));
    }
    start = amp + 1;
  }
  return params;
}

WebParams ParseParams(const std::string &text) { return SplitPairs(text, true); }

WebParams ParseRawBody(const std::string &body) { return SplitPairs(body, false); }

std::string ParamValue(const WebParams &params, const std::string &name, bool ignore_case) {
  for (const auto &[n, v] : params)
    if (ignore_case ? EqualNoCase(n, name) : n == name) return v;
  return std::string();
}

int StrToInt(const std::string &text) {
  bool ok = !text.empty();
  long long value = 0;
  size_t i = 0;
  bool negative = false;
  if (ok && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    i = 1;
    ok = text.size() > 1;
  }
  for (; ok && i < text.size(); i++) {
    if (text[i] < '0' || text[i] > '9')
      ok = false;
    else
      value = value * 10 + (text[i] - '0');
    if (value > 0x100000000LL) ok = false;  // leading zeros are fine, overflow is not
  }
  if (negative) value = -value;
  if (!ok || value > INT32_MAX || value < INT32_MIN)
    throw std::runtime_error("'" + text + "' is not a valid integer value");
  return static_cast<int>(value);
}

std::string NormalizeDate(const std::string &text) {
  TVorliskRegExpr re;
  if (!re.Match("^(\\d+)-(\\d+)-(\\d+)", text)) return std::string();
  // The numbers are written as they are; one too long for a 32-bit integer fails like any
  // other conversion.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4d-%.2d-%.2d", StrToInt(re.Group(1)), StrToInt(re.Group(2)),
                StrToInt(re.Group(3)));
  return buf;
}

std::string FormatUsTime(double dt) {
  DateTimeParts p = DecodeDateTime(dt);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d:%02d", p.month, p.day, p.year, p.hour, p.minute,
                p.second);
  return buf;
}

std::string FormatIsoTime(double dt) {
  DateTimeParts p = DecodeDateTime(dt);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute,
                p.second);
  return buf;
}
