#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

class TSimpleThread;

// Stream titles on their way from the stream's metadata event, which fires on the pump
// thread, to the stream thread, which parses them, sets the slot's title and writes the
// cue sheet. The event only copies the metadata text and wakes the stream thread: the pump
// never runs the title expression, never waits for the slot's Lock and never writes a file.
// Thread-safe.
class TitleHandover {
 public:
  // The metadata text of one event and the MsClock of its arrival.
  struct Event {
    std::string metadata;
    uint64_t tick = 0;
  };
  // Events held at most; a consumer that falls this far behind loses the oldest.
  static constexpr size_t MAX_PENDING = 16;

  // Queues an event and wakes the consumer. Never throws (an event that cannot be stored is
  // counted as dropped).
  void Post(const char *metadata, uint64_t tick) noexcept;
  // Takes the queued events, oldest first, and adds the number dropped since the last call
  // to dropped.
  std::vector<Event> Take(size_t &dropped);
  // The thread that Post wakes (null for none); it must stay alive until it is replaced.
  // Queued events are dropped.
  void SetConsumer(TSimpleThread *thread) noexcept;

 private:
  std::mutex mutex;
  std::deque<Event> pending;
  size_t dropped_count = 0;
  TSimpleThread *consumer = nullptr;
};
