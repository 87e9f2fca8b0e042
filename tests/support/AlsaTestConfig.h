#pragma once
#include <string>

#include "SpawnedProcess.h"
#include "TempDir.h"

// A private ALSA configuration for one test program: the system's configuration plus three
// capture PCMs of its own, listed by ALSA's device-name hints with these descriptions:
// - "tessaret_silence" ("Tessaret Silence"): the null PCM, endless zero samples;
// - "tessaret_gone" ("Tessaret Gone"): a sound server that is not there. It is listed (a
//   server's PCM counts as able to capture without being opened), and opening it fails as
//   with a device that went away;
// - "tessaret_pulse" ("Tessaret Pulse", only when a PulseAudio socket is given): captures
//   through ALSA's pulse plugin from `pulse_source` of that server, so a tone played there
//   reaches an ALSA recorder;
// - "tessaret_clocked" ("Tessaret Clocked", only when `clocked_source` is given): the same
//   from another source of that server, one with a clock of its own (PulseServer's sine
//   source, PulsePipeTone), so that ALSA records a clocked tone.
// ALSA reads its configuration once per process: apply Environment() before the code under
// test first touches ALSA.
class AlsaTestConfig {
 public:
  explicit AlsaTestConfig(const std::string &pulse_socket = "", const std::string &pulse_source = "",
                          const std::string &clocked_source = "");
  // ALSA_CONFIG_PATH: the system's alsa.conf followed by this configuration.
  EnvironmentList Environment() const;
  const std::string &File() const noexcept { return file; }

 private:
  TempDir dir;
  std::string file;
};
