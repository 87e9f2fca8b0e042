#include "base/BatchScheduling.h"

#include <sched.h>

void ScheduleAsBatch(pid_t pid) noexcept {
  sched_param param{};
  param.sched_priority = 0;
  // Optional: a system that refuses the class runs the work as before.
  (void)sched_setscheduler(pid, SCHED_BATCH, &param);
}
