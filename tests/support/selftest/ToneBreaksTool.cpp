// tone_breaks FILE...: the tone-break detector by hand, one line per file. Exits 1 when a file
// has a break or no tone. Not a test.
#include <cstdio>

#include "ToneBreaks.h"

int main(int argc, char **argv) {
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    ToneCheck check = CheckToneFile(argv[i]);
    std::printf("%s: %s\n", argv[i], Describe(check).c_str());
    if (!check.breaks.empty() || check.amplitude < 64) status = 1;
  }
  return argc < 2 ? 2 : status;
}
