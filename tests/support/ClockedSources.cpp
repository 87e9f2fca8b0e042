/*
 * Starts the PulseAudio, JACK and ALSA test sources in dependency order and puts their
 * environments into this process; a gtest environment owns one instance and publishes it through a
 * file-scope pointer for the static accessor.
 */
#include "ClockedSources.h"

ClockedSources::ClockedSources() {
  pulse = std::make_unique<PulseServer>(1, 48000);
  pulse->AddSineSource(SINE, 44100, static_cast<int>(SINE_FREQUENCY));
  pulse->AddStereoRemap(SINE_STEREO, SINE);
  pipe = std::make_unique<PulsePipeTone>(*pulse, PIPE, 48000, 2, PIPE_FREQUENCY, 0.5);
  jack = std::make_unique<JackServer>(4);
  jack_tone = jack->PlayTone();
  // The ALSA configuration needs the Pulse socket, so it is built after the server.
  alsa = std::make_unique<AlsaTestConfig>(pulse->Socket(), SINE, PIPE);
  ApplyEnvironment(pulse->Environment());
  ApplyEnvironment(jack->Environment());
  ApplyEnvironment(alsa->Environment());
}

// pipe is built on *pulse and jack_tone on *jack, so each goes before its server; alsa outlives
// them all.
ClockedSources::~ClockedSources() {
  jack_tone.reset();
  jack.reset();
  pipe.reset();
  pulse.reset();
}

void ClockedSources::ConnectJackTone(const std::string &port) const {
  jack->Connect(jack_tone->LeftPort(), port);
}

namespace {
// Set only between SetUp and TearDown; Sources() dereferences it without a check.
ClockedSources *running = nullptr;
}  // namespace

ClockedEnvironment::ClockedEnvironment(std::function<void()> _started, std::function<void()> _stopping)
    : started(std::move(_started)), stopping(std::move(_stopping)) {}

void ClockedEnvironment::SetUp() {
  sources = std::make_unique<ClockedSources>();
  running = sources.get();
  if (started) started();
}

void ClockedEnvironment::TearDown() {
  if (stopping) stopping();
  running = nullptr;
  sources.reset();
}

ClockedSources &ClockedEnvironment::Sources() noexcept { return *running; }
