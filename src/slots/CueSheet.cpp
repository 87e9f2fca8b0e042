/*
 * Builds cue sheet lines and stores them on disk. CueFileLine and CueTrackLines make the text
 * lines, CueSheetText joins them, and the two writers put the result into the file.
 * WriteCueSheetFile replaces the whole sheet through a temporary file that is renamed over it.
 * AppendCueSheetFile adds only the new lines, after checking that the file still holds the byte
 * count the caller last wrote. Every failure on disk is thrown, carrying the errno of the call
 * that failed.
 */
#include "slots/CueSheet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

std::string CueFileLine(const std::string &current_file) {
  // Only the part after the last slash is searched for a dot, so "/rec.d/take" gets an empty type,
  // while "/x/rec.mp3" gives FILE "rec.mp3" MP3.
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
  // Frames are the leftover milliseconds scaled to 75 per second and rounded down: 125500 ms gives
  // 2 minutes, 125 % 60 = 5 seconds and 500*75/1000 = 37 frames, so "02:05:37".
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

// Writes all of text to fd; false with errno set when that fails.
bool WriteAll(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // An interrupted write is retried. A write of zero bytes would loop forever, so it ends the
    // loop with EIO to give the caller an errno.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void WriteCueSheetFile(const std::string &path, const std::string &text) {
  std::string temporary = path + ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) ThrowErrno("open(" + temporary + ")");
  if (!WriteAll(fd, text)) {
    // close and unlink may change errno, so the write's error is saved and restored before it is
    // thrown.
    int saved = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    errno = saved;
    ThrowErrno("write(" + temporary + ")");
  }
  if (::close(fd) != 0) {
    int saved = errno;
    ::unlink(temporary.c_str());
    errno = saved;
    ThrowErrno("close(" + temporary + ")");
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(temporary.c_str());
    errno = saved;
    ThrowErrno("rename(" + temporary + ")");
  }
}

void AppendCueSheetFile(const std::string &path, const std::string &text, uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) ThrowErrno("open(" + path + ")");
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != size) {
    ::close(fd);
    throw std::runtime_error(path + " is not the sheet this program wrote");
  }
  bool written = WriteAll(fd, text);
  int saved = errno;
  if (::close(fd) != 0 && written) {
    written = false;
    saved = errno;
  }
  if (!written) {
    errno = saved;
    ThrowErrno("write(" + path + ")");
  }
}
