// The in-process UI tests on Qt's offscreen platform, with a device catalogue of private
// ALSA devices (AlsaTestConfig) and sound servers that nobody runs.
#include <gtest/gtest.h>

#include <QApplication>

#include "AlsaTestConfig.h"
#include "TempDir.h"
#include "UiTestDevices.h"
#include "audio/devices/DeviceCatalogue.h"

int DeviceItemNamed(const std::string &name) {
  const auto &list = DeviceList();
  for (size_t i = 0; i < list.size(); i++)
    if (list[i].device->Name == name) return static_cast<int>(i);
  return -1;
}

int main(int argc, char **argv) {
  TempDir dir;
  AlsaTestConfig alsa;
  ApplyEnvironment(alsa.Environment());
  ApplyEnvironment({{"PULSE_SERVER", "unix:" + dir / "no-pulse"},
                    {"JACK_DEFAULT_SERVER", "tessaret-none"},
                    {"JACK_NO_START_SERVER", "1"}});
  EnumerateDevices();
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int rc = 0;
  {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    rc = RUN_ALL_TESTS();
  }
  FreeDevices();
  return rc;
}
