#pragma once
// The cuts at a boundary run ahead of everything else that wants the processor. At a
// boundary the encoder programs of every slot wake at once (the old ones finish, the new ones
// take their first audio); as ordinary processes they are each given a turn before the main
// thread gets its next, and on a busy machine the last slot's cut then came tens of
// milliseconds after the first. For its scope an UrgentScheduling puts the calling thread in
// the real-time round-robin class at its lowest priority (the pump's), which takes the
// processor from any ordinary thread at once and is never held for long: the cuts take
// milliseconds. A system that refuses the class leaves the thread as it was.

#include <sched.h>

class UrgentScheduling {
 public:
  UrgentScheduling() noexcept;
  // Gives the thread back the class and priority it had.
  ~UrgentScheduling();
  UrgentScheduling(const UrgentScheduling &) = delete;
  UrgentScheduling &operator=(const UrgentScheduling &) = delete;

  // Whether the thread runs in the real-time class now.
  bool Raised() const noexcept { return raised; }

 private:
  int policy = SCHED_OTHER;
  sched_param param{};
  bool raised = false;
};

// Puts the calling thread for good in the same class at the same priority, where the system
// grants it (a refusal leaves it as it was): for the threads that must never wait for a busy
// machine, the pumps and the capture of a device that overruns once its buffer is full.
// True when it did.
bool EnterLowestRealTime() noexcept;
