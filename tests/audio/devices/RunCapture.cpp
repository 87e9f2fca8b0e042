// The capture driver: records from one catalogue device as a slot would and prints the levels
// and frequencies every half second. Not a test; for trying the backends by hand.
//
//   run_capture list
//   run_capture pulse <source> | alsa <number> | jack <card> <pair> | <key>
//               [--rate N] [--seconds S] [--16bit]

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "CaptureProbe.h"
#include "audio/Engine.h"
#include "audio/devices/DeviceCatalogue.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: run_capture list\n"
               "       run_capture pulse <source> | alsa <number> | jack <card> <pair> | <key>\n"
               "                   [--rate N] [--seconds S] [--16bit]\n");
  // 2 is the exit status for a malformed command line.
  return 2;
}

// Silence has no logarithm, so zero gets a fixed -200 dB floor.
double Db(double x) { return x > 0 ? 20 * std::log10(x) : -200; }

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return Usage();
  // Devices are enumerated before both list and FindDevice, which read the catalogue.
  EnumerateDevices();
  std::string command = argv[1];
  if (command == "list") {
    for (const auto &entry : DeviceList())
      std::printf("%-40s %s\n", entry.key.c_str(), entry.device->Name.c_str());
    FreeDevices();
    return 0;
  }
  std::string key;
  int next = 2;
  // pulse, alsa and jack expand to WASAPI, WDM and ASIO keys; anything else is taken as a full
  // key, and options start after the words consumed.
  if (command == "pulse" && argc > 2) {
    key = std::string("WASAPI:") + argv[2];
    next = 3;
  } else if (command == "alsa" && argc > 2) {
    key = std::string("WDM:") + argv[2];
    next = 3;
  } else if (command == "jack" && argc > 3) {
    key = std::string("ASIO:") + argv[2] + ":" + argv[3];
    next = 4;
  } else {
    key = command;
  }
  int rate = 48000;
  double seconds = 10;
  bool use16bit = false;
  for (int i = next; i < argc; ++i) {
    // An unknown option, or one missing its value, prints the usage and exits with 2.
    if (!std::strcmp(argv[i], "--rate") && i + 1 < argc)
      rate = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
      seconds = std::atof(argv[++i]);
    else if (!std::strcmp(argv[i], "--16bit"))
      use16bit = true;
    else
      return Usage();
  }

  TDeviceInfoWithClients *device = FindDevice(key);
  if (!device) {
    std::fprintf(stderr, "Invalid device: %s (run_capture list shows the keys)\n", key.c_str());
    return 1;
  }
  HSTREAM stream = 0;
  try {
    // AddClient reports failure in two ways, by throwing or by returning 0, and both are handled.
    stream = device->AddClient(rate, use16bit, false);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "%s: %s\n", device->Name.c_str(), e.what());
    return 1;
  }
  if (!stream) {
    std::fprintf(stderr, "AddClient: BASS Error %d\n", BASS_ErrorGetCode());
    return 1;
  }
  // The device may run at a different rate from the slot, so both are printed.
  std::printf("%s: device at %d Hz, slot at %d Hz\n", device->Name.c_str(), device->GetSampleRate(), rate);
  {
    // The inner block ends the probe, freeing its mixer, before the client is removed and its
    // stream freed.
    CaptureProbe probe{stream, rate};
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      size_t frames = probe.Poll();
      // Analyse measures the last half second of the frames polled during this window.
      auto m = probe.Analyse(0.5);
      std::printf("L %7.1f dB %8.1f Hz   R %7.1f dB %8.1f Hz   %zu frames, %llu dropped\n", Db(m.peak[0]),
                  m.frequency[0], Db(m.peak[1]), m.frequency[1], frames,
                  static_cast<unsigned long long>(PushStreamDroppedFrames(stream)));
      std::fflush(stdout);
      // Clearing after each report keeps every line to its own window.
      probe.Clear();
    }
  }
  device->RemoveClient(stream);
  BASS_StreamFree(stream);
  FreeDevices();
  return 0;
}
