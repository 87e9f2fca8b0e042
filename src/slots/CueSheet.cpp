#include "slots/CueSheet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "base/ReplaceFile.h"
#include "base/UniqueFd.h"

std::string CueFileLine(const std::string &current_file) {
  size_t slash = current_file.find_last_of('/');
  std::string name = slash == std::string::npos ? current_file : current_file.substr(slash + 1);
  std::string type;
  size_t dot = name.find_last_of('.');
  if (dot != std::string::npos) {
    type = name.substr(dot + 1);
    for (char &c : type)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return "FILE \"" + name + "\" " + type;
}

std::string CueIndexTime(uint64_t offset_ms) {
  unsigned long long minutes = offset_ms / 60000;
  unsigned seconds = static_cast<unsigned>((offset_ms / 1000) % 60);
  unsigned frames = static_cast<unsigned>((offset_ms % 1000) * 75 / 1000);
  char text[48];
  std::snprintf(text, sizeof text, "%.2llu:%.2u:%.2u", minutes, seconds, frames);
  return text;
}

std::vector<std::string> CueTrackLines(int track, const std::string &title, uint64_t offset_ms) {
  char number[16];
  std::snprintf(number, sizeof number, "%.2d", track);
  return {std::string("  TRACK ") + number + " AUDIO", "    TITLE \"" + title + "\"",
          "    INDEX 01 " + CueIndexTime(offset_ms)};
}

std::string CueSheetText(const std::vector<std::string> &lines) {
  std::string text;
  for (const std::string &line : lines) {
    text += line;
    text += "\r\n";
  }
  return text;
}

namespace {

[[noreturn]] void ThrowErrno(const std::string &what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

void WriteCueSheetFile(const std::string &path, const std::string &text) { ReplaceFile(path, text); }

void AppendCueSheetFile(const std::string &path, const std::string &text, uint64_t size) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd) ThrowErrno("open(" + path + ")");
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != size)
    throw std::runtime_error(path + " is not the sheet this program wrote");
  if (!WriteAll(fd.Get(), text.data(), text.size()) || !fd.Close()) ThrowErrno("write(" + path + ")");
}
