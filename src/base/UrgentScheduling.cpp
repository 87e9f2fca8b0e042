#include "base/UrgentScheduling.h"

#include <pthread.h>

UrgentScheduling::UrgentScheduling() noexcept {
  if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) return;
  // Already real-time (a thread of higher priority): nothing to raise.
  if (policy == SCHED_RR || policy == SCHED_FIFO) return;
  sched_param urgent{};
  urgent.sched_priority = sched_get_priority_min(SCHED_RR);
  raised = pthread_setschedparam(pthread_self(), SCHED_RR, &urgent) == 0;
}

UrgentScheduling::~UrgentScheduling() {
  if (raised) (void)pthread_setschedparam(pthread_self(), policy, &param);
}
