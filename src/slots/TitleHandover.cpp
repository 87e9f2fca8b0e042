/*
 * A bounded queue carries metadata events from Post to Take under one mutex. Overflow drops the
 * oldest event and counts it, and SetConsumer starts over with an empty queue.
 */
#include "slots/TitleHandover.h"

#include "slots/TSimpleThread.h"

void TitleHandover::Post(const char *metadata, uint64_t tick) noexcept {
  std::lock_guard g{mutex};
  try {
    // With 16 events queued, a 17th removes the first and is counted as dropped.
    if (pending.size() >= MAX_PENDING) {
      pending.pop_front();
      dropped_count++;
    }
    pending.push_back({metadata, tick});
  } catch (...) {
    dropped_count++;
  }
  // Under the mutex: the consumer clears itself here before its thread object goes.
  if (consumer) consumer->Wake();
}

std::vector<TitleHandover::Event> TitleHandover::Take(size_t &dropped) {
  std::lock_guard g{mutex};
  std::vector<Event> events(std::make_move_iterator(pending.begin()), std::make_move_iterator(pending.end()));
  pending.clear();
  dropped += dropped_count;
  dropped_count = 0;
  return events;
}

void TitleHandover::SetConsumer(TSimpleThread *thread) noexcept {
  std::lock_guard g{mutex};
  consumer = thread;
  pending.clear();
  dropped_count = 0;
}
