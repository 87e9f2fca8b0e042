#pragma once
#include <cstddef>
#include <deque>
#include <functional>
#include <string>

// One of the program's two event logs (the slots' messages, the web server's): the most
// recent lines, oldest first, each "%s: %s" with the local "ddddd tt" stamp and the message.
// Every line also goes to standard error, so that a headless or service run leaves its log
// with the system journal. Nothing is kept across runs. Main thread only.
class EventLog {
 public:
  static constexpr size_t MAX_LINES = 1000;

  // Drops the oldest lines so that at most MAX_LINES remain, appends the stamped line and
  // writes it to standard error; returns the line. Line breaks inside text become blanks,
  // so that one message stays one line here, on screen and in the journal.
  std::string Add(const std::string &text);
  const std::deque<std::string> &Lines() const noexcept { return lines; }

  // Called with each new line after it was added (the window shows it).
  std::function<void(const std::string &line)> OnLine;

 private:
  std::deque<std::string> lines;
};
