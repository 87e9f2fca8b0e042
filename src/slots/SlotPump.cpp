#include "slots/SlotPump.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "slots/TSimpleThread.h"

namespace {

using Clock = std::chrono::steady_clock;

// The pump's rhythm: a read of every mixer each period.
constexpr auto PUMP_PERIOD = std::chrono::milliseconds(20);
// A read takes at most this much of a mixer's data (what gathered while the pump was late).
constexpr double PUMP_BUFFER_SECONDS = 2.0;

struct Member {
  HSTREAM mixer;
  DWORD size;  // bytes of PUMP_BUFFER_SECONDS
};

struct Pump {
  // Add and Remove, one at a time: the thread's start and end follow the list.
  std::mutex life_mutex;
  // Held by each pass over the mixers, so that Remove returns only between passes.
  std::mutex pass_mutex;
  std::vector<Member> members;            // under pass_mutex
  std::vector<char> buffer;               // under pass_mutex; the largest member's size
  std::unique_ptr<TSimpleThread> thread;  // under life_mutex
};

// Never destroyed: a slot that ends during the process's exit still finds the pump.
Pump &ThePump() {
  static Pump *pump = new Pump;
  return *pump;
}

void PumpThreadProc(void *) {
  TSimpleThread *self = TSimpleThread::Current();
  Pump &p = ThePump();
  Clock::time_point next = Clock::now();
  while (!self->Terminated()) {
    {
      std::lock_guard g{p.pass_mutex};
      // The result is ignored: a mixer without input yields nothing, and its chain
      // reports its own faults.
      for (const Member &m : p.members) BASS_ChannelGetData(m.mixer, p.buffer.data(), m.size);
    }
    // The next pass keeps the rhythm; a pass that came late is followed at once, since the
    // reads then take what gathered meanwhile.
    next += PUMP_PERIOD;
    const Clock::time_point now = Clock::now();
    if (next < now) next = now;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now);
    self->WaitFor(static_cast<unsigned>(wait.count()));
  }
}

}  // namespace

void SlotPump::Add(HSTREAM mixer) {
  Pump &p = ThePump();
  std::lock_guard life{p.life_mutex};
  QWORD size = BASS_ChannelSeconds2Bytes(mixer, PUMP_BUFFER_SECONDS);
  if (size == 0 || size == static_cast<QWORD>(-1)) size = 8;
  {
    std::lock_guard g{p.pass_mutex};
    if (p.buffer.size() < size) p.buffer.resize(size);
    p.members.push_back({mixer, static_cast<DWORD>(size)});
  }
  if (p.thread) return;
  try {
    p.thread = std::make_unique<TSimpleThread>(true, PumpThreadProc, nullptr, "pump",
                                               TSimpleThread::Priority::Highest);
    p.thread->Resume();
  } catch (...) {
    p.thread.reset();
    std::lock_guard g{p.pass_mutex};
    p.members.pop_back();
    throw;
  }
}

void SlotPump::Remove(HSTREAM mixer) noexcept {
  Pump &p = ThePump();
  std::lock_guard life{p.life_mutex};
  bool empty = false;
  {
    std::lock_guard g{p.pass_mutex};
    auto it =
        std::find_if(p.members.begin(), p.members.end(), [&](const Member &m) { return m.mixer == mixer; });
    if (it != p.members.end()) p.members.erase(it);
    empty = p.members.empty();
    // The buffer of 2 seconds of the largest mixer is kept only while a mixer is read.
    if (empty) std::vector<char>().swap(p.buffer);
  }
  if (empty && p.thread) {
    p.thread->Join();
    p.thread.reset();
  }
}
