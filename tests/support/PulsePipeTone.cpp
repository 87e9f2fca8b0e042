#include "PulsePipeTone.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "PulseServer.h"

namespace {
constexpr int BLOCKS_PER_SECOND = 100;
}  // namespace

PulsePipeTone::PulsePipeTone(const PulseServer &_server, const std::string &_name, int _rate, int _channels,
                             double _frequency, double _amplitude, int fifo_bytes)
    : server(_server),
      name(_name),
      rate(_rate),
      channels(_channels),
      frequency(_frequency),
      amplitude(_amplitude),
      fifo(_server.Folder() + "/" + _name + ".fifo") {
  // The module makes the FIFO and holds it open for reading, so the writer's open never waits.
  module = server.LoadModule("module-pipe-source",
                             {"source_name=" + name, "file=" + fifo, "format=float32le",
                              "rate=" + std::to_string(rate), "channels=" + std::to_string(channels)});
  fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    server.Pactl({"unload-module", module});
    throw std::runtime_error("PulsePipeTone: cannot open " + fifo);
  }
  if (fifo_bytes > 0) fcntl(fd, F_SETPIPE_SZ, fifo_bytes);
  writer = std::thread([this] { Write(); });
}

PulsePipeTone::~PulsePipeTone() {
  stopping = true;
  writer.join();
  ::close(fd);
  try {
    server.Pactl({"unload-module", module});
  } catch (...) {
    // The server may have gone first.
  }
}

void PulsePipeTone::Write() noexcept {
  using Clock = std::chrono::steady_clock;
  const int block = rate / BLOCKS_PER_SECOND;
  std::vector<float> samples(static_cast<size_t>(block * channels));
  const double step = 2 * std::numbers::pi * frequency / rate;
  double phase = 0;
  const auto start = Clock::now();
  for (long n = 1; !stopping; ++n) {
    const double block_phase = phase;
    for (int i = 0; i < block; ++i) {
      auto v = static_cast<float>(amplitude * std::sin(phase));
      phase = std::fmod(phase + step, 2 * std::numbers::pi);
      for (int c = 0; c < channels; ++c) samples[static_cast<size_t>(i * channels + c)] = v;
    }
    // A full FIFO drops the block, as a card overruns: the source stays on its clock. The tone
    // goes on from the last block written, so that what a reader gets is one unbroken tone
    // (stale audio an idle source kept included), and a break in a recording is the
    // recorder's. A block is at most PIPE_BUF bytes (480 stereo frames): it goes in whole or
    // not at all.
    if (::write(fd, samples.data(), samples.size() * sizeof(float)) < 0) {
      dropped.fetch_add(1, std::memory_order_relaxed);
      phase = block_phase;
    }
    std::this_thread::sleep_until(start + std::chrono::microseconds(n * 1'000'000 / BLOCKS_PER_SECOND));
  }
}
