/*
 * ASCII-only text helpers; letters are folded by hand rather than by the locale's tolower.
 */
#include "base/Text.h"

namespace {

char LowerChar(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view Trim(std::string_view text, std::string_view blanks) noexcept {
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // The last search cannot fail once first found a non-blank: "  ab " gives first 2, last 3 and
  // length 2.
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool EqualNoCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (LowerChar(a[i]) != LowerChar(b[i])) return false;
  return true;
}

std::string Lower(std::string_view text) {
  std::string result(text);
  for (char &c : result) c = LowerChar(c);
  return result;
}
