/*
 * Keeps a copy of argv, program name first, so that later code can read the arguments without argc
 * and argv.
 */
#include "app/CommandLine.h"

#include <unistd.h>

#include <vector>

namespace {

std::vector<std::string> arguments;

}  // namespace

void SetCommandLine(int argc, char **argv) { arguments.assign(argv, argv + argc); }

int ArgumentCount() noexcept { return arguments.empty() ? 0 : static_cast<int>(arguments.size()) - 1; }

std::string ArgumentAt(int n) {
  if (n == 0) {
    char buf[4096];
    ssize_t len = ::readlink("/proc/self/exe", buf, sizeof buf);
    // readlink adds no terminating zero, and a result that fills the whole buffer may be cut off,
    // so in that case argv[0] is used instead.
    if (len > 0 && static_cast<size_t>(len) < sizeof buf) return std::string(buf, len);
    return arguments.empty() ? std::string() : arguments[0];
  }
  if (n < 0 || n >= static_cast<int>(arguments.size())) return {};
  return arguments[n];
}
