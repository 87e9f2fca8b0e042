#pragma once
// ALSA capture PCMs: the recording devices ("WDM") of the engine. The BASS_Record* calls
// (AlsaRecord.cpp) are built on what this header offers.

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// A failed ALSA call: the call and object in the message, snd_strerror's text appended.
class AlsaError : public std::runtime_error {
 public:
  AlsaError(int _err, const std::string &call);
  int Err() const noexcept { return err; }

 private:
  int err;
};

// One capture PCM as ALSA's device-name hints list it.
struct AlsaDeviceHint {
  std::string pcm;          // the name to open, e.g. "hw:CARD=PCH,DEV=0"
  std::string description;  // the first line of the hint's description (the name if it has none)
  // False for what cannot capture: a playback-only plugin, or a PCM that ALSA refuses to open
  // for capture because its card, device file or capture side does not exist.
  bool can_capture = true;
};

// The PCMs whose hints allow capture (IOID "Input" or none), in ALSA's order, so that a
// position stays the same whatever can capture at the moment. Whether each can capture is
// found without starting or contacting a sound server: a PCM that leads to one (pulse, jack,
// pipewire, bluealsa) counts as able; the others are opened for capture for a moment without
// waiting (a busy device counts as able). Empty when ALSA knows none. Never throws.
std::vector<AlsaDeviceHint> ListAlsaCaptureDevices() noexcept;

// Silences ALSA's own messages on standard error; failures are reported by the engine.
void SilenceAlsaMessages() noexcept;

// One open capture PCM and, while started, the thread that reads it. Owns the snd_pcm_t.
// The thread hands every period it reads, unchanged, to the DataProc; the DataProc must not
// block. When the device goes away (USB unplugged, server ended) the thread ends quietly and
// Vanished() turns true; nothing else happens until the owner stops and closes the PCM.
class AlsaCapture {
 public:
  using DataProc = void (*)(const void *buffer, uint32_t length, void *user) noexcept;

  // Opens the PCM for capture. Throws AlsaError.
  explicit AlsaCapture(const std::string &_pcm_name);
  // Stops the thread and closes the PCM.
  ~AlsaCapture();
  AlsaCapture(const AlsaCapture &) = delete;
  AlsaCapture &operator=(const AlsaCapture &) = delete;

  // Sets exactly `rate` Hz, `channels` interleaved channels and 16-bit or float samples
  // (ALSA's plugins convert where the PCM allows it), then starts the capture thread.
  // Throws AlsaError (the PCM refuses the format) or std::system_error (no thread).
  void Start(unsigned rate, unsigned channels, bool float_samples, DataProc proc, void *user);
  // Ends the thread (bounded by one wait of the capture loop) and drops what the PCM holds.
  void Stop() noexcept;
  bool Running() const noexcept { return thread.joinable(); }
  // True once the device has failed for good while capturing.
  bool Vanished() const noexcept { return vanished.load(std::memory_order_acquire); }
  const std::string &PcmName() const noexcept { return pcm_name; }
  // Frames handed to the DataProc, and frames lost in overruns (an estimate: the time from the
  // last read before an overrun to the restart, at least one buffer), since the PCM was
  // opened. Any thread.
  uint64_t DeliveredFrames() const noexcept { return delivered_frames.load(std::memory_order_relaxed); }
  uint64_t LostFrames() const noexcept { return lost_frames.load(std::memory_order_relaxed); }

 private:
  void Run() noexcept;
  std::string pcm_name;
  struct Pcm;
  std::unique_ptr<Pcm> pcm;
  unsigned rate = 0;
  size_t frame_bytes = 0;
  size_t period_frames = 0;
  size_t buffer_frames = 0;
  std::vector<unsigned char> period;  // the buffer handed to the DataProc, sized at Start
  DataProc proc = nullptr;
  void *user = nullptr;
  std::atomic<bool> stopping{false};
  std::atomic<bool> vanished{false};
  std::atomic<uint64_t> delivered_frames{0};
  std::atomic<uint64_t> lost_frames{0};
  std::thread thread;
};
