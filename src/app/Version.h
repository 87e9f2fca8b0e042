#pragma once
#include <string>

// The program's version: major, minor and release from the project version, build from the
// build number, compiled in. Always succeeds on this platform.
bool GetFileVersion(int &major, int &minor, int &release, int &build) noexcept;
// "Version %d.%d.%d Build %d", the text of the about page's version label (all four 0 when
// the version cannot be read).
std::string VersionLabel();
