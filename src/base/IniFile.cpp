#include "base/IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "base/ReplaceFile.h"
#include "base/Text.h"
#include "base/UniqueFd.h"

namespace {

// The name of a "[section]" line, or false when the line is none.
bool SectionName(const std::string &line, std::string &name) {
  std::string_view t = Trim(line);
  if (t.size() < 2 || t.front() != '[') return false;
  size_t close = t.find(']');
  if (close == std::string_view::npos) return false;
  name = Trim(t.substr(1, close - 1));
  return true;
}

// Splits "key=value"; false for lines without "=" and comments.
bool KeyValue(const std::string &line, std::string &key, std::string &value) {
  std::string_view t = Trim(line);
  if (t.empty() || t[0] == ';') return false;
  size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  std::string_view whole(line);
  key = Trim(whole.substr(0, eq));
  value = Trim(whole.substr(eq + 1));
  return true;
}

// Reads the file at path into text. A file that is not there (nor its folder) reads as
// empty; any other failure sets error to its reason and gives false.
bool ReadWholeFile(const std::string &path, std::string &text, std::string &error) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno != ENOENT && errno != ENOTDIR) error = std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
    return false;
  }
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      text.clear();
      return false;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

bool ParseInteger(const std::string &text, int &value) noexcept {
  if (text.empty()) return false;
  size_t i = 0;
  bool negative = false;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return false;
  long long v = 0;
  for (; i < text.size(); i++) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
    if (v > static_cast<long long>(INT_MAX) + 1) return false;
  }
  if (negative) v = -v;
  if (v > INT_MAX || v < INT_MIN) return false;
  value = static_cast<int>(v);
  return true;
}

IniFile::IniFile(std::string _path) : path(std::move(_path)) {
  std::string text;
  if (!ReadWholeFile(path, text, read_error)) return;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  // A file saved by an editor that marks UTF-8 would otherwise lose its first section.
  if (!lines.empty() && lines[0].rfind("\xEF\xBB\xBF", 0) == 0) lines[0].erase(0, 3);
}

int IniFile::FindSection(const std::string &section) const {
  std::string name;
  for (size_t i = 0; i < lines.size(); i++)
    if (SectionName(lines[i], name) && EqualNoCase(name, section)) return static_cast<int>(i);
  return -1;
}

int IniFile::SectionEnd(int section_line) const {
  std::string name;
  size_t i = section_line + 1;
  while (i < lines.size() && !SectionName(lines[i], name)) i++;
  return static_cast<int>(i);
}

int IniFile::FindKey(int section_line, const std::string &key) const {
  std::string k, v;
  int end = SectionEnd(section_line);
  for (int i = section_line + 1; i < end; i++)
    if (KeyValue(lines[i], k, v) && EqualNoCase(k, key)) return i;
  return -1;
}

bool IniFile::HasKey(const std::string &section, const std::string &key) const {
  std::lock_guard g{mutex};
  int s = FindSection(section);
  return s >= 0 && FindKey(s, key) >= 0;
}

std::string IniFile::ReadString(const std::string &section, const std::string &key,
                                const std::string &def) const {
  std::lock_guard g{mutex};
  int s = FindSection(section);
  if (s < 0) return def;
  int k = FindKey(s, key);
  if (k < 0) return def;
  std::string name, value;
  KeyValue(lines[k], name, value);
  return value;
}

int IniFile::ReadInteger(const std::string &section, const std::string &key, int def) const {
  int value;
  return ParseInteger(ReadString(section, key, ""), value) ? value : def;
}

void IniFile::WriteString(const std::string &section, const std::string &key, const std::string &_value) {
  // A line break inside a value would end the entry there and make the rest a line of its
  // own (even a section or another key); the file holds one entry per line.
  std::string value = _value;
  for (char &c : value)
    if (c == '\n' || c == '\r') c = ' ';
  std::lock_guard g{mutex};
  int s = FindSection(section);
  if (s < 0) {
    lines.push_back("[" + section + "]");
    lines.push_back(key + "=" + value);
    return;
  }
  int k = FindKey(s, key);
  if (k >= 0) {
    // Keep the key's own spelling; only the value changes.
    std::string name, old;
    KeyValue(lines[k], name, old);
    lines[k] = name + "=" + value;
    return;
  }
  // After the section's last non-blank line, so that a blank separator line stays last.
  int end = SectionEnd(s);
  int at = end;
  while (at > s + 1 && Trim(lines[at - 1]).empty()) at--;
  lines.insert(lines.begin() + at, key + "=" + value);
}

void IniFile::WriteInteger(const std::string &section, const std::string &key, int value) {
  WriteString(section, key, std::to_string(value));
}

void IniFile::Flush() const {
  // Held throughout, so that two flushes never share the temporary file.
  std::lock_guard g{mutex};
  // What could not be read is not replaced: the user's settings would be gone for good.
  if (!read_error.empty())
    throw std::runtime_error("the settings file " + path + " could not be read at start (" + read_error +
                             ") and is left as it is");
  std::string text;
  for (const auto &l : lines) text += l + "\n";
  ReplaceFile(path, text);
}
