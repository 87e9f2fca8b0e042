#pragma once
// PulseAudio (and PipeWire's PulseAudio service): the WASAPI capture endpoints of the engine.
// The BASS_WASAPI_* calls (PulseWasapi.cpp) are built on what this header offers. No call
// here ever starts a sound server (PA_CONTEXT_NOAUTOSPAWN), and every wait is bounded.

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

struct pa_stream;
struct PulseConnection;

// A failed libpulse call: the call and object in the message, pa_strerror's text appended.
class PulseError : public std::runtime_error {
 public:
  PulseError(int _err, const std::string &call);
  // The PA_ERR_* code.
  int Err() const noexcept { return err; }

 private:
  int err;
};

// One source of the server.
struct PulseSourceInfo {
  std::string name;         // the source's name, e.g. "alsa_input.pci-0000_00_1f.3.analog-stereo"
  std::string description;  // its description, e.g. "Built-in Audio Analog Stereo"
  uint32_t rate = 0;        // its own sample rate
  uint32_t channels = 0;
};

// The server's sources, monitor sources included, in the server's order. Empty when no
// server answers; returns within about a second even then. Never throws.
std::vector<PulseSourceInfo> ListPulseSources() noexcept;

// One record stream on one source, with its own connection and event thread. Delivers 32-bit
// float samples at the rate asked for (the server converts); every fragment the server sends
// is handed unchanged to the DataProc on the event thread while started. When the server or
// the source goes away, delivery stops and Vanished() turns true.
class PulseCapture {
 public:
  using DataProc = void (*)(const void *buffer, uint32_t length, void *user) noexcept;

  // Connects and creates the stream, not yet delivering. Throws PulseError.
  PulseCapture(const std::string &source, unsigned rate, unsigned channels, DataProc proc, void *user);
  // Disconnects; no DataProc call runs or follows once it returns.
  ~PulseCapture();
  PulseCapture(const PulseCapture &) = delete;
  PulseCapture &operator=(const PulseCapture &) = delete;

  // Starts delivering (uncorks the stream). Throws PulseError when the connection is gone.
  void Start();
  // Stops delivering; with `reset`, the audio the server still holds is dropped.
  void Stop(bool reset) noexcept;
  unsigned Rate() const noexcept { return rate; }
  unsigned Channels() const noexcept { return channels; }
  bool Vanished() const noexcept { return vanished.load(std::memory_order_acquire); }
  // Frames handed to the DataProc, and frames of the holes the server reported in the stream
  // (audio it had no data for), while started. Any thread.
  uint64_t DeliveredFrames() const noexcept;
  uint64_t LostFrames() const noexcept;
  // The size of the stream's queue in the server, in bytes, as the server granted it.
  uint32_t QueueBytes() const noexcept { return queue_bytes; }

 private:
  static void ReadCallback(pa_stream *stream, size_t length, void *self) noexcept;
  std::unique_ptr<PulseConnection> connection;
  unsigned rate;
  unsigned channels;
  DataProc proc;
  void *user;
  uint32_t queue_bytes = 0;
  std::atomic<bool> delivering{false};
  std::atomic<bool> vanished{false};
  std::atomic<uint64_t> delivered_bytes{0};
  std::atomic<uint64_t> hole_bytes{0};
};
