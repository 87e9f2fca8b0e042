/*
 * Fills in the version numbers compiled in through the TESSARET_VERSION macros, and formats them
 * into the label text.
 */
#include "app/Version.h"

#include <cstdio>

bool GetFileVersion(int &major, int &minor, int &release, int &build) noexcept {
  major = TESSARET_VERSION_MAJOR;
  minor = TESSARET_VERSION_MINOR;
  release = TESSARET_VERSION_PATCH;
  build = TESSARET_VERSION_BUILD;
  return true;
}

std::string VersionLabel() {
  int major = 0, minor = 0, release = 0, build = 0;
  if (!GetFileVersion(major, minor, release, build)) major = minor = release = build = 0;
  // This is ample for four ints and the fixed words, and snprintf truncates rather than overruns.
  char text[96];
  std::snprintf(text, sizeof text, "Version %d.%d.%d Build %d", major, minor, release, build);
  return text;
}
