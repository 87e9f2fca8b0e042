#include "app/EventLog.h"

#include <unistd.h>

#include "base/DateTime.h"

std::string EventLog::Add(const std::string &text) {
  while (lines.size() >= MAX_LINES) lines.pop_front();
  std::string line = FormatLogStamp() + ": " + text;
  for (char &c : line)
    if (c == '\n' || c == '\r') c = ' ';
  lines.push_back(line);
  // One write per line keeps lines whole when other threads write to standard error too.
  std::string out = line + "\n";
  for (size_t done = 0; done < out.size();) {
    ssize_t n = ::write(STDERR_FILENO, out.data() + done, out.size() - done);
    if (n <= 0) break;  // a closed or failing standard error must not stop the log
    done += static_cast<size_t>(n);
  }
  if (OnLine) OnLine(line);
  return line;
}
