/*
 * Writes the text to a temporary file and feeds it to promtool through the shell, turning any
 * result that is not clean into a message.
 */
#include "Promtool.h"

#include <sys/wait.h>

#include "SpawnedProcess.h"
#include "TempDir.h"

std::string PromtoolProblems(const std::string &text) {
  TempDir dir;
  WriteFileText(dir / "metrics.txt", text);
  std::string command = "promtool check metrics < '" + (dir / "metrics.txt") + "' 2>&1";
  int status = -1;
  const std::string output = CommandOutput(command, &status);
  if (status == -1) return "promtool could not be started";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && output.empty()) return {};
  // A death by signal is reported as code -1.
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return "promtool exit status " + std::to_string(code) + (code == 127 ? " (not installed)" : "") + ": " +
         output;
}
