#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "AlsaTestConfig.h"
#include "JackServer.h"
#include "PulsePipeTone.h"
#include "PulseServer.h"

// The capture sources with a clock of their own, as sound cards have, that the capture and
// slot tests record tones from, started once per test program (a global test environment):
// - PulseAudio: module-sine-source ("tessaret_sine", mono, 440 Hz at 44100 Hz), which posts
//   2 s at once ahead of its clock; a 2-channel remap of it ("tessaret_sine2"); and a paced
//   FIFO tone ("tessaret_pipe", stereo, 1050 Hz at 48000 Hz) that delivers 10 ms at a time;
// - ALSA through the pulse plugin: "Tessaret Pulse" on the sine, "Tessaret Clocked" on the
//   FIFO tone;
// - JACK with the dummy driver (48000 Hz, 1024-frame periods, 4 capture ports: two pairs)
//   and its tone client, whose left output (a 240 Hz sine) a test connects to the
//   recorder's input port.
// The constructor sets this process's environment for all three: build it before the code
// under test touches audio.
class ClockedSources {
 public:
  static constexpr const char *SINE = "tessaret_sine";
  static constexpr const char *SINE_STEREO = "tessaret_sine2";
  static constexpr const char *PIPE = "tessaret_pipe";
  static constexpr double SINE_FREQUENCY = 440;
  // Not a whole number of periods in 10 ms, so that a block the FIFO source drops shows.
  static constexpr double PIPE_FREQUENCY = 1050;
  // The longest block a source delivers at once (the sine's latency): how far the start or
  // end of what a recorder received can lie from the wall clock.
  static constexpr double SINE_BLOCK_SECONDS = 2.0;

  // Throws when a server does not come up.
  ClockedSources();
  ~ClockedSources();

  PulseServer &Pulse() noexcept { return *pulse; }
  PulsePipeTone &Pipe() noexcept { return *pipe; }
  JackServer &Jack() noexcept { return *jack; }
  // Connects the JACK tone's left output to `port` (for example "Tessaret:in_1").
  void ConnectJackTone(const std::string &port) const;
  double JackToneFrequency() const noexcept { return jack->Rate() / 200.0; }

 private:
  std::unique_ptr<PulseServer> pulse;
  std::unique_ptr<PulsePipeTone> pipe;
  std::unique_ptr<JackServer> jack;
  std::unique_ptr<JackTone> jack_tone;
  std::unique_ptr<AlsaTestConfig> alsa;
};

// The global test environment of a program that records ClockedSources: starts them once,
// then runs `started` (the device catalogue's enumeration, say); runs `stopping` before they
// end.
//
//   testing::AddGlobalTestEnvironment(new ClockedEnvironment(EnumerateDevices, FreeDevices));
class ClockedEnvironment : public testing::Environment {
 public:
  ClockedEnvironment(std::function<void()> _started, std::function<void()> _stopping);
  void SetUp() override;
  void TearDown() override;
  // The sources, while the environment is up.
  static ClockedSources &Sources() noexcept;

 private:
  std::function<void()> started;
  std::function<void()> stopping;
  std::unique_ptr<ClockedSources> sources;
};
