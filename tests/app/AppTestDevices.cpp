/*
 * Registers one global googletest environment. Before any test runs, it points the audio libraries
 * at a private ALSA configuration and at PulseAudio and JACK addresses where nothing listens, then
 * fills the device catalogue. After all tests, the catalogue is freed.
 */
#include "AppTestDevices.h"

#include <gtest/gtest.h>

#include <memory>

#include "AlsaTestConfig.h"
#include "TempDir.h"
#include "audio/devices/DeviceCatalogue.h"

namespace {

class Devices : public testing::Environment {
 public:
  void SetUp() override {
    alsa = std::make_unique<AlsaTestConfig>();
    ApplyEnvironment(alsa->Environment());
    // These variables are set before EnumerateDevices so the enumeration sees them; the socket
    // lies in a fresh temporary folder where nothing listens.
    ApplyEnvironment({{"PULSE_SERVER", "unix:" + dir / "no-pulse"},
                      {"JACK_DEFAULT_SERVER", "tessaret-none"},
                      {"JACK_NO_START_SERVER", "1"}});
    EnumerateDevices();
  }
  void TearDown() override { FreeDevices(); }

 private:
  TempDir dir;
  std::unique_ptr<AlsaTestConfig> alsa;
};
// googletest takes ownership of the environment object and calls SetUp before the first test.
[[maybe_unused]] testing::Environment *const devices = testing::AddGlobalTestEnvironment(new Devices);

}  // namespace

int DeviceItemNamed(const std::string &name) {
  const auto &list = DeviceList();
  // The first entry with exactly this name wins.
  for (size_t i = 0; i < list.size(); i++)
    if (list[i].device->Name == name) return static_cast<int>(i);
  return -1;
}
