// Which ALSA PCMs the catalogue offers: those that can capture. ALSA's hint list also holds
// playback-only plugins, rate converters and OSS emulation with nothing behind them, and PCMs
// of cards that are not there; those are left out, the others keep their numbers, and no
// sound server is reached to find out.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>

#include "SpawnedProcess.h"
#include "TempDir.h"
#include "audio/alsa/AlsaCapture.h"
#include "audio/devices/DeviceCatalogue.h"

namespace {

// A PulseAudio socket that only listens: any connection to it shows up as pending.
class SilentServer {
 public:
  explicit SilentServer(const std::string &path) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bound = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && listen(fd, 8) == 0;
  }
  ~SilentServer() { close(fd); }
  bool Contacted() const {
    int client = accept(fd, nullptr, nullptr);
    if (client < 0) return false;
    close(client);
    return true;
  }
  int fd = -1;
  bool bound = false;
};

class AlsaDevices : public testing::Environment {
 public:
  void SetUp() override {
    server = std::make_unique<SilentServer>(dir / "pulse");
    const std::string file = dir / "asound.conf";
    auto pcm = [](const std::string &name, const std::string &body) {
      return "pcm." + name + " {\n" + body + "\n  hint { show on description \"" + name + "\" }\n}\n";
    };
    WriteFileText(file, pcm("t_null", "type null") + pcm("t_nocard", "type hw\ncard 29") +
                            pcm("t_upmix", "type upmix\nslave.pcm \"null\"") +
                            pcm("t_oss", "type oss\ndevice \"" + dir / "no-dsp" + "\"") +
                            pcm("t_rate", "type rate\nslave { pcm \"hw:29\" rate 48000 }") +
                            pcm("t_pulse", "type pulse\nserver \"unix:" + dir / "pulse" + "\"") +
                            pcm("t_plug_pulse", "type plug\nslave.pcm \"t_pulse\"") +
                            pcm("t_dsnoop_nocard", "type dsnoop\nipc_key 4242\nslave.pcm \"hw:29\""));
    ApplyEnvironment({{"ALSA_CONFIG_PATH", "/usr/share/alsa/alsa.conf:" + file},
                      // The engine's own PulseAudio kind looks elsewhere.
                      {"PULSE_SERVER", "unix:" + dir / "no-pulse"},
                      {"JACK_DEFAULT_SERVER", "tessaret-none"},
                      {"JACK_NO_START_SERVER", "1"}});
    auto start = std::chrono::steady_clock::now();
    EnumerateDevices();
    enumeration_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  void TearDown() override { FreeDevices(); }

  TempDir dir;
  std::unique_ptr<SilentServer> server;
  double enumeration_ms = 0;
};
AlsaDevices *const alsa = static_cast<AlsaDevices *>(testing::AddGlobalTestEnvironment(new AlsaDevices));

TEST(AlsaDeviceList, OnlyWhatCanCaptureIsOfferedAndNumbersStay) {
  ASSERT_TRUE(alsa->server->bound);
  std::printf("enumerating the catalogue took %.1f ms\n", alsa->enumeration_ms);
  // The engine's numbers are the hint positions, whatever can capture.
  std::vector<AlsaDeviceHint> hints = ListAlsaCaptureDevices();
  std::map<std::string, int> number;
  for (size_t i = 0; i < hints.size(); i++) number[hints[i].pcm] = static_cast<int>(i);
  const std::map<std::string, bool> expected = {
      {"t_null", true},  {"t_nocard", false}, {"t_upmix", false},     {"t_oss", false},
      {"t_rate", false}, {"t_pulse", true},   {"t_plug_pulse", true}, {"t_dsnoop_nocard", false},
  };
  for (const auto &[pcm, can_capture] : expected) {
    ASSERT_EQ(number.count(pcm), 1u) << pcm << " is in ALSA's hints";
    const AlsaDeviceHint &hint = hints[number[pcm]];
    EXPECT_EQ(hint.description, pcm);
    EXPECT_EQ(hint.can_capture, can_capture) << pcm;
    TDeviceInfoWithClients *device = FindDevice("WDM:" + std::to_string(number[pcm]));
    if (can_capture) {
      ASSERT_NE(device, nullptr) << pcm;
      EXPECT_EQ(device->Name, "WDM: " + pcm);
      EXPECT_EQ(device->Index, number[pcm]);
    } else {
      EXPECT_EQ(device, nullptr) << pcm << ": its key names nothing";
    }
  }
  // No entry of the device box names a PCM that cannot capture.
  for (const auto &entry : DeviceList())
    for (const auto &[pcm, can_capture] : expected)
      if (!can_capture) {
        EXPECT_NE(entry.device->Name, "WDM: " + pcm);
      }
  // The sound server behind two of them was never contacted, let alone started.
  EXPECT_FALSE(alsa->server->Contacted());
}

TEST(AlsaDeviceList, AListedDeviceRecords) {
  std::vector<AlsaDeviceHint> hints = ListAlsaCaptureDevices();
  int null_number = -1;
  for (size_t i = 0; i < hints.size(); i++)
    if (hints[i].pcm == "t_null") null_number = static_cast<int>(i);
  TDeviceInfoWithClients *device = FindDevice("WDM:" + std::to_string(null_number));
  ASSERT_NE(device, nullptr);
  HSTREAM stream = device->AddClient(44100, false, false);
  EXPECT_NE(stream, 0u) << BASS_ErrorGetCode();
  device->RemoveClient(stream);
  BASS_StreamFree(stream);
}

}  // namespace
