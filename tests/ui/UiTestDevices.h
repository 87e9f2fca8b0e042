#pragma once
#include <string>

// The position in DeviceList of the entry with that name (the catalogue of the UI tests'
// private ALSA devices); -1 when none.
int DeviceItemNamed(const std::string &name);
