#include "Promtool.h"

#include <sys/wait.h>

#include <cstdio>

#include "TempDir.h"

std::string PromtoolProblems(const std::string &text) {
  TempDir dir;
  WriteFileText(dir / "metrics.txt", text);
  std::string command = "promtool check metrics < '" + (dir / "metrics.txt") + "' 2>&1";
  FILE *p = popen(command.c_str(), "r");
  if (!p) return "promtool could not be started";
  std::string output;
  char buffer[512];
  while (size_t n = fread(buffer, 1, sizeof buffer, p)) output.append(buffer, n);
  int status = pclose(p);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && output.empty()) return {};
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return "promtool exit status " + std::to_string(code) + (code == 127 ? " (not installed)" : "") + ": " +
         output;
}
