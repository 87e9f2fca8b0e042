#pragma once
// The device catalogue of the app tests: a private ALSA configuration (AlsaTestConfig) and
// sound servers that nobody runs, enumerated once for the test program. No server is started
// or reached.
#include <string>

// The position in DeviceList of the entry with that name; -1 when none.
int DeviceItemNamed(const std::string &name);
