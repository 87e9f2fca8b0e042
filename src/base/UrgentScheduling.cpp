/*
 * Raises the calling thread to the lowest round-robin real-time priority for a scope, remembering
 * its old policy and parameters so they can be restored.
 */
#include "base/UrgentScheduling.h"

#include <pthread.h>

UrgentScheduling::UrgentScheduling() noexcept {
  if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) return;
  // Already real-time (a thread of higher priority): nothing to raise.
  if (policy == SCHED_RR || policy == SCHED_FIFO) return;
  raised = EnterLowestRealTime();
}

UrgentScheduling::~UrgentScheduling() {
  // Only a raise this object made is undone.
  if (raised) (void)pthread_setschedparam(pthread_self(), policy, &param);
}

bool EnterLowestRealTime() noexcept {
  sched_param lowest{};
  lowest.sched_priority = sched_get_priority_min(SCHED_RR);
  return pthread_setschedparam(pthread_self(), SCHED_RR, &lowest) == 0;
}
