#pragma once
// The pump: one thread that reads every slot's mixer every 20 ms. Inside its reads the
// engine runs each slot's chain (sources, delay, DSPs, the encoder's queue, the stream's
// syncs) and the data read is dropped. One thread for all slots, rather than one each,
// keeps the rhythm while the process wakes 50 times a second instead of 50 times per slot,
// which was most of the recorder's own processor time. Nothing a read runs locks a slot or
// waits; a read waits only while the main thread holds that slot's mixer (BASS_ChannelLock,
// as at the swap of encoders at a cut), and the others' reads wait as long. Every input
// queue holds seconds, so such a wait delays audio and loses none.

#include "audio/bass.h"

class SlotPump {
 public:
  // Adds a mixer to the reads, each of which takes at most 2 seconds of its data; the
  // thread starts with the first mixer. Any thread but the pump's. Throws std::bad_alloc
  // or std::system_error (no thread could be started); the mixer is then not read.
  static void Add(HSTREAM mixer);
  // Takes the mixer out of the reads: once this returns, no read of it runs or will start.
  // The thread ends with the last mixer. Any thread but the pump's; the caller must hold
  // nothing a read may wait for (the mixer's channel lock).
  static void Remove(HSTREAM mixer) noexcept;
};
