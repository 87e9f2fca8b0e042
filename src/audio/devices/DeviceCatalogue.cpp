#include "audio/devices/DeviceCatalogue.h"

#include <strings.h>

#include <cassert>

#include "audio/bass.h"
#include "base/ScopeExit.h"

namespace {

std::vector<DeviceListEntry> device_list;
std::vector<std::unique_ptr<TWDMDeviceInfo>> wdm_devices;
std::vector<std::unique_ptr<TASIODeviceInfo>> asio_devices;
std::vector<std::unique_ptr<TWASAPIDeviceInfo>> wasapi_devices;

std::string Text(const char *s) { return s ? s : ""; }

void EnumWDMDevices() {
  BASS_DEVICEINFO info{};
  for (DWORD i = 0; BASS_RecordGetDeviceInfo(i, &info); ++i) {
    // Every input the engine reports is listed, enabled or not. What is no input (an ALSA
    // PCM that cannot capture) is left out; the devices after it keep their own numbers,
    // so a stored key names the same device whatever could capture at start-up.
    if (!(info.flags & BASS_DEVICE_INPUT)) continue;
    auto device = std::make_unique<TWDMDeviceInfo>(static_cast<int>(i), "WDM: " + Text(info.name));
    device_list.push_back({"WDM:" + std::to_string(i), device.get()});
    wdm_devices.push_back(std::move(device));
  }
}

void EnumASIODevices() {
  BASS_ASIO_DEVICEINFO info{};
  for (DWORD d = 0; BASS_ASIO_GetDeviceInfo(d, &info); ++d) {
    std::string card_name = Text(info.name);
    // A card whose driver does not load is left out without a word.
    if (!BASS_ASIO_Init(static_cast<int>(d))) continue;
    ScopeExit release{[] { BASS_ASIO_Free(); }};
    BASS_ASIO_INFO card_info{};
    if (!BASS_ASIO_GetInfo(&card_info)) continue;
    auto card = std::make_unique<TASIODeviceInfo>(static_cast<int>(d), card_name);
    // Only whole pairs: an odd last input has no entry.
    for (DWORD p = 0; p < card_info.inputs / 2; ++p) {
      BASS_ASIO_CHANNELINFO left{}, right{};
      BASS_ASIO_ChannelGetInfo(TRUE, 2 * p, &left);
      BASS_ASIO_ChannelGetInfo(TRUE, 2 * p + 1, &right);
      std::string name = "ASIO: " + card_name + " (" + left.name + " + " + right.name + ")";
      card->SubDevices.push_back(std::make_unique<TASIOSubDeviceInfo>(*card, static_cast<int>(p), name));
      device_list.push_back(
          {"ASIO:" + std::to_string(d) + ":" + std::to_string(p), card->SubDevices.back().get()});
    }
    asio_devices.push_back(std::move(card));
  }
}

void EnumWASAPIDevices() {
  BASS_WASAPI_DEVICEINFO info{};
  for (DWORD i = 0; BASS_WASAPI_GetDeviceInfo(i, &info); ++i) {
    // Outputs and disabled inputs are skipped; the numbers of those after them stay their own.
    if (!(info.flags & BASS_DEVICE_INPUT) || !(info.flags & BASS_DEVICE_ENABLED)) continue;
    auto device = std::make_unique<TWASAPIDeviceInfo>(static_cast<int>(i), "WASAPI: " + Text(info.name));
    device_list.push_back({"WASAPI:" + Text(info.id), device.get()});
    wasapi_devices.push_back(std::move(device));
  }
}

}  // namespace

void EnumerateDevices() {
  FreeDevices();
  EnumWDMDevices();
  EnumASIODevices();
  EnumWASAPIDevices();
}

void FreeDevices() noexcept {
  // A device with clients still has a capture callback that points at it.
  for ([[maybe_unused]] const auto &entry : device_list) assert(entry.device->Clients().empty());
  device_list.clear();
  wdm_devices.clear();
  asio_devices.clear();
  wasapi_devices.clear();
}

const std::vector<DeviceListEntry> &DeviceList() noexcept { return device_list; }
const std::vector<std::unique_ptr<TWDMDeviceInfo>> &WDMDevices() noexcept { return wdm_devices; }
const std::vector<std::unique_ptr<TASIODeviceInfo>> &ASIODevices() noexcept { return asio_devices; }
const std::vector<std::unique_ptr<TWASAPIDeviceInfo>> &WASAPIDevices() noexcept { return wasapi_devices; }

TDeviceInfoWithClients *FindDevice(const std::string &key) {
  for (const auto &entry : device_list)
    if (strcasecmp(entry.key.c_str(), key.c_str()) == 0) return entry.device;
  return nullptr;
}
