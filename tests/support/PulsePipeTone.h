#pragma once
#include <atomic>
#include <string>
#include <thread>

class PulseServer;

// A PulseAudio source with a clock of its own that delivers in small blocks, as a sound card
// does: module-pipe-source reads a FIFO into which a thread writes a sine tone at the pace of
// the steady clock, 10 ms at a time. Like a card it never catches up: a block that does not fit
// into the FIFO (no one reads the source) is dropped, so the tone stays on its clock. The
// source goes away with the object.
//
//   PulsePipeTone tone{pulse, "tessaret_pipe", 44100, 2, 440, 0.5};
//   ... record from "WASAPI:tessaret_pipe" ...
class PulsePipeTone {
 public:
  // Loads the module and starts the writer. Throws when the module cannot be loaded.
  PulsePipeTone(const PulseServer &_server, const std::string &_name, int _rate, int _channels,
                double _frequency, double _amplitude);
  ~PulsePipeTone();
  PulsePipeTone(const PulsePipeTone &) = delete;
  PulsePipeTone &operator=(const PulsePipeTone &) = delete;

  const std::string &Source() const noexcept { return name; }
  int Rate() const noexcept { return rate; }
  double Frequency() const noexcept { return frequency; }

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
  std::thread writer;
};
