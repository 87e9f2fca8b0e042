// Fuzz target for the settings file: any bytes load without harm, and an entry written into
// them reads back after a flush while the entries nobody wrote keep their values. With clang
// it is a libFuzzer target; otherwise a driver that replays the files named on its command line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "TempDir.h"
#include "base/IniFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static TempDir dir;
  const std::string path = dir / "fuzz.ini";
  WriteFileText(path, std::string(reinterpret_cast<const char *>(data), size));
  IniFile before(path);
  const std::string untouched = before.ReadString("a", "k", "<none>");
  IniFile ini(path);
  ini.ReadInteger("General", "SlotCount", 4);
  ini.WriteString("Fuzz", "Key", "va=lue");
  ini.WriteInteger("b", "N", -17);
  ini.Flush();
  IniFile after(path);
  if (after.ReadString("fuzz", "key", "") != "va=lue" || after.ReadInteger("B", "n", 0) != -17 ||
      after.ReadString("a", "k", "<none>") != untouched)
    std::abort();
  return 0;
}

#ifndef TESSARET_LIBFUZZER
int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    std::string bytes = ReadFileText(argv[i]);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    std::printf("%s: ok\n", argv[i]);
  }
  return 0;
}
#endif
