#pragma once
// Background work (the slots' workers, the encoders' writer threads and their programs) keeps
// its full share of the processor, but its wake-ups do not preempt the thread that is
// running. At a boundary every slot's cut wakes its old encoder's writer, its worker and,
// through them, the encoder programs; as ordinary threads each of them took the processor
// from the main thread in the middle of the cuts, so that the last slot's cut came late.

#include <sys/types.h>

// Moves the calling thread (pid 0) or the process pid into the batch class (SCHED_BATCH)
// at the normal priority. A refusal leaves it as it was; never throws.
void ScheduleAsBatch(pid_t pid = 0) noexcept;
