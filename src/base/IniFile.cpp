#include "base/IniFile.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace {

std::string Trim(const std::string &s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) b++;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) e--;
  return s.substr(b, e - b);
}

bool SameName(const std::string &a, const std::string &b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The name of a "[section]" line, or false when the line is none.
bool SectionName(const std::string &line, std::string &name) {
  std::string t = Trim(line);
  if (t.size() < 2 || t.front() != '[') return false;
  size_t close = t.find(']');
  if (close == std::string::npos) return false;
  name = Trim(t.substr(1, close - 1));
  return true;
}

// Splits "key=value"; false for lines without "=" and comments.
bool KeyValue(const std::string &line, std::string &key, std::string &value) {
  std::string t = Trim(line);
  if (t.empty() || t[0] == ';') return false;
  size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  key = Trim(line.substr(0, eq));
  value = Trim(line.substr(eq + 1));
  return true;
}

// Reads the file at path into text. A file that is not there (nor its folder) reads as
// empty; any other failure sets error to its reason and gives false.
bool ReadWholeFile(const std::string &path, std::string &text, std::string &error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT && errno != ENOTDIR) error = std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
    ::close(fd);
    return false;
  }
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      text.clear();
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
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
    if (SectionName(lines[i], name) && SameName(name, section)) return static_cast<int>(i);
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
    if (KeyValue(lines[i], k, v) && SameName(k, key)) return i;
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
  // A settings file that is a symbolic link is replaced where the link points.
  std::string target = path;
  if (char *real = ::realpath(path.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  struct stat old {};
  mode_t mode = ::stat(target.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
  std::string tmp = target + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("open(" + tmp + "): " + std::strerror(errno));
  auto fail = [&](const char *call) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    throw std::runtime_error(std::string(call) + "(" + tmp + "): " + std::strerror(e));
  };
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write");
    }
    done += n;
  }
  if (::fchmod(fd, mode) != 0) fail("fchmod");
  if (::fsync(fd) != 0) fail("fsync");
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw std::runtime_error("close(" + tmp + "): " + std::strerror(e));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw std::runtime_error("rename(" + tmp + "): " + std::strerror(e));
  }
  // The rename itself reaches the disk with the folder's entry.
  size_t slash = target.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}
