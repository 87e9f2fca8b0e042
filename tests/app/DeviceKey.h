#pragma once
// The Device keys of the ALSA test PCMs (AlsaTestConfig) for settings files of the real
// program, read from the device catalogue while it is enumerated.
#include <string>

// The key under which the catalogue lists the ALSA test PCM with this description; "" when
// none.
std::string DeviceKey(const std::string &description);
