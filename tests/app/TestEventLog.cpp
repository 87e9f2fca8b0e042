/*
 * Tests EventLog: each Add prefixes a local timestamp and ": ", echoes the line to standard error,
 * and keeps only the newest 1000 lines in memory. CaptureStderr points descriptor 2 at a file so
 * the echo can be compared afterwards. Restore is called before the file is read, so later output
 * goes back to the real standard error.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "TempDir.h"
#include "app/EventLog.h"

namespace {

// Sends standard error to a file while it lives.
class CaptureStderr {
 public:
  explicit CaptureStderr(const std::string &_path) : path(_path) {
    // Buffered text is flushed first so nothing written earlier ends up in the capture file.
    fflush(stderr);
    // Keeps a copy of the original descriptor to put back later.
    saved = dup(STDERR_FILENO);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    // After dup2, descriptor 2 refers to the file, so the extra descriptor can be closed.
    close(fd);
  }
  ~CaptureStderr() { Restore(); }
  void Restore() {
    // -1 marks the redirect as already undone, so the destructor after an explicit Restore does
    // nothing.
    if (saved < 0) return;
    dup2(saved, STDERR_FILENO);
    close(saved);
    saved = -1;
  }

 private:
  std::string path;
  int saved = -1;
};

TEST(EventLog, KeepsTheLast1000Lines) {
  TempDir dir;
  CaptureStderr capture(dir / "stderr");
  EventLog log;
  // 1500 adds with a cap of 1000 drop the oldest 500, so the first kept line is message 501.
  for (int i = 1; i <= 1500; i++) log.Add("message " + std::to_string(i));
  capture.Restore();
  ASSERT_EQ(log.Lines().size(), 1000u);
  EXPECT_TRUE(log.Lines().front().ends_with(": message 501")) << log.Lines().front();
  EXPECT_TRUE(log.Lines().back().ends_with(": message 1500")) << log.Lines().back();
  // Every line went to standard error too, one line each, in order.
  std::istringstream err(ReadFileText(dir / "stderr"));
  std::string line;
  int n = 0;
  while (std::getline(err, line)) {
    n++;
    ASSERT_TRUE(line.ends_with(": message " + std::to_string(n))) << line;
  }
  EXPECT_EQ(n, 1500);
}

TEST(EventLog, LineIsStampColonBlankMessage) {
  TempDir dir;
  CaptureStderr capture(dir / "stderr");
  EventLog log;
  std::string line = log.Add("Slot 1: Encoding to file /x/y.mp3");
  // Each line break becomes a blank, so "\r\n" yields two blanks, as in "first second  third".
  std::string broken = log.Add("first\nsecond\r\nthird");
  capture.Restore();
  EXPECT_EQ(line, log.Lines()[0]);
  // The process runs in the C locale here: "%x %X" is mm/dd/yy hh:mm:ss.
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d: Slot 1: Encoding to file /x/y\.mp3)")))
      << line;
  EXPECT_TRUE(broken.ends_with(": first second  third")) << broken;
  EXPECT_EQ(ReadFileText(dir / "stderr"), line + "\n" + broken + "\n");
}

TEST(EventLog, StartsEmpty) {
  EventLog log;
  EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
