#pragma once

// The audio engine for one run of the program, headless or with its window: the capture
// devices are listed once and the engine's options set (float DSPs, playlist links
// followed) at construction; at destruction, whichever way the run ends, the encoder
// programs get a bounded time to finish their files and the devices are released. It is
// made before the slots and outlives them.
class AudioModule {
 public:
  AudioModule();
  ~AudioModule();
  AudioModule(const AudioModule &) = delete;
  AudioModule &operator=(const AudioModule &) = delete;
};
