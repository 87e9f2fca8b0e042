#pragma once
#include <mutex>
#include <string>
#include <vector>

// The settings file ("Tessaret.ini"), an INI file that people also edit by hand: section
// and key names compared without regard to case, the value being the raw text
// after the first "=" with blanks trimmed, writes replacing a value in place and keeping
// every other line, new keys at the end of their section, new sections at the end of the
// file. Reading accepts "\n" and "\r\n". Changes stay in memory until Flush(), which
// writes a temporary file beside the old one and renames it over it. A line break inside a
// written value becomes a blank (one entry per line).
// Thread-safe: every call takes the object's own mutex.
class IniFile {
 public:
  // Loads the file; a missing or unreadable file reads as empty (every key at its default).
  // A file that exists but cannot be read sets ReadError(), and Flush() then refuses.
  explicit IniFile(std::string _path);

  const std::string &Path() const noexcept { return path; }
  // Why the file could not be read (a system error text); empty when it was read or was not
  // there at all.
  const std::string &ReadError() const noexcept { return read_error; }

  bool HasKey(const std::string &section, const std::string &key) const;
  std::string ReadString(const std::string &section, const std::string &key, const std::string &def) const;
  // A value that is not a whole decimal number (optional sign, digits only) reads as def.
  int ReadInteger(const std::string &section, const std::string &key, int def) const;
  void WriteString(const std::string &section, const std::string &key, const std::string &value);
  void WriteInteger(const std::string &section, const std::string &key, int value);

  // Writes the file atomically (ReplaceFile: a temporary file with the old file's
  // permissions, synced and renamed over the old one); a failure leaves the old file as it
  // was. Throws on error, and without writing anything when the file could not be read
  // (ReadError()), as that would replace the user's settings with defaults.
  void Flush() const;

 private:
  int FindSection(const std::string &section) const;  // index of the [section] line or -1
  int FindKey(int section_line, const std::string &key) const;
  int SectionEnd(int section_line) const;  // index after the last line of the section

  std::string path;
  std::string read_error;
  std::vector<std::string> lines;
  mutable std::mutex mutex;
};

// Parses a whole decimal 32-bit number; false when the text is anything else.
bool ParseInteger(const std::string &text, int &value) noexcept;
