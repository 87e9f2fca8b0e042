/*
 * Scans the catalogue in order and returns the key of the first "WDM:" entry whose device name
 * ends with the description.
 */
#include "DeviceKey.h"

#include "audio/devices/DeviceCatalogue.h"

std::string DeviceKey(const std::string &description) {
  for (const auto &entry : DeviceList())
    if (entry.key.starts_with("WDM:") && entry.device->Name.ends_with(description)) return entry.key;
  return "";
}
