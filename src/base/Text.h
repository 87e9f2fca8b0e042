#pragma once
#include <string>
#include <string_view>

// Small text helpers of the parsers (settings file, HTTP heads, playlists, addresses). They
// work on ASCII letters only, whatever the locale, as the formats they read are ASCII.

// text without the characters of `blanks` at either end (spaces and tabs by default).
std::string_view Trim(std::string_view text, std::string_view blanks = " \t") noexcept;
// True when a and b are equal, ASCII letters compared without regard to case.
bool EqualNoCase(std::string_view a, std::string_view b) noexcept;
// text with its ASCII letters in lower case.
std::string Lower(std::string_view text);
