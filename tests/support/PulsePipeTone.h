#pragma once
#include <atomic>
#include <string>
#include <thread>

class PulseServer;

// A PulseAudio source with a clock of its own that delivers in small blocks, as a sound card
// does: module-pipe-source reads a FIFO into which a thread writes a sine tone at the pace of
// the steady clock, 10 ms at a time. Like a card it never catches up: a block that does not fit
// into the FIFO (no one reads the source, or a busy machine lets the server read it late) is
// dropped, so the source stays on its clock; DroppedBlocks() tells. The tone itself goes on
// from the last block written, so what a reader gets never breaks: a break in a recording is
// the recorder's. (Choose a frequency that is not a whole number of periods in 10 ms, 440 Hz
// or 1050 Hz, so that a recorder that drops a block of its own shows it.) The source goes
// away with the object.
//
//   PulsePipeTone tone{pulse, "tessaret_pipe", 44100, 2, 440, 0.5};
//   ... record from "WASAPI:tessaret_pipe" ...
class PulsePipeTone {
 public:
  // Loads the module and starts the writer. With `fifo_bytes` the FIFO holds that much (the
  // server may then read it that much later without a drop, but an idle source also keeps
  // that much of old audio for its next reader). Throws when the module cannot be loaded.
  PulsePipeTone(const PulseServer &_server, const std::string &_name, int _rate, int _channels,
                double _frequency, double _amplitude, int fifo_bytes = 0);
  ~PulsePipeTone();
  PulsePipeTone(const PulsePipeTone &) = delete;
  PulsePipeTone &operator=(const PulsePipeTone &) = delete;

  const std::string &Source() const noexcept { return name; }
  int Rate() const noexcept { return rate; }
  double Frequency() const noexcept { return frequency; }
  // Blocks the FIFO had no room for since the source was made: the source itself lost them
  // (the server did not read it in time). Any thread.
  uint64_t DroppedBlocks() const noexcept { return dropped.load(std::memory_order_relaxed); }

 private:
  void Write() noexcept;
  const PulseServer &server;
  std::string name;
  int rate;
  int channels;
  double frequency;
  double amplitude;
  std::string fifo;
  std::string module;
  int fd = -1;
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> dropped{0};
  std::thread writer;
};
