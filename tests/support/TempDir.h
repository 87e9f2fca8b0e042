#pragma once
#include <string>

// A fresh folder under $TMPDIR (or /tmp), removed with its contents when the object ends.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  // The folder, without trailing "/".
  const std::string &Path() const noexcept { return path; }
  // Path() + "/" + name.
  std::string operator/(const std::string &name) const { return path + "/" + name; }

 private:
  std::string path;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadFileText(const std::string &path);
// Writes a whole file; throws on error.
void WriteFileText(const std::string &path, const std::string &text);
