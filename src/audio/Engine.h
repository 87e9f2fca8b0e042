#pragma once
// The engine's inside, for the code that implements BASS_* calls: the per-thread error code,
// the handle registry, and the channel model that the capture backends (alsa/, jack/, pulse/)
// and the internet streams (ffmpeg/) plug into.
//
// Objects and handles
//   Every engine object (push stream, mixer, internet stream, running capture channel,
//   encoder, effect) is an `EngineObject` owned by a std::shared_ptr and known by a 32-bit
//   handle (never 0). `RegisterObject` gives it its handle; `LookupObject<T>` finds it from
//   any thread without taking a lock; BASS_StreamFree takes a `Channel` out of the registry,
//   calls its `Close()` on the calling thread and drops the registry's reference. A capture
//   backend derives its running capture channel from `Channel`, releases the device in
//   `Close()`, and registers it, so that BASS_StreamFree(HRECORD) stops it.
//
// Sources
//   A `Source` is a channel that yields interleaved stereo frames, 16-bit signed or 32-bit
//   float, at its own rate; both are fixed when it is made (`Rate()`, `Format()`). The mixer
//   converts it to the mixer's rate and format. What a derived source provides:
//   - `ReadFrames(dst, frames)`: copies at most `frames` whole frames into dst and returns
//     how many it copied. It never blocks; 0 means "nothing now". It is called on the thread
//     that reads the mixer, with the mixer's channel lock held, so it must not take any lock
//     that another thread may hold for long, and must not call back into BASS_*.
//   - `Ended()`: true once no more data will ever come (for example the internet stream's
//     connection closed and its buffer is drained). The mixer then raises BASS_SYNC_END
//     itself and takes the source out of its list; the handle stays valid until
//     BASS_StreamFree.
//   - `GetTags(type, out)`: the current tag text of that type (BASS_TAG_META: the raw ICY
//     metadata text, for example StreamTitle='A - B';StreamUrl='';). Any thread may call it;
//     the source guards its own text.
//   - To report new metadata, any thread calls `RaiseSync(BASS_SYNC_META)`. This only sets a
//     flag; the syncs set with BASS_ChannelSetSync fire on the thread that reads the mixer,
//     inside BASS_ChannelGetData but after the mixer's channel lock has been released (their
//     handlers take the slot's lock). A sync raised before the source joins a mixer fires at
//     the mixer's first read after BASS_Mixer_StreamAddChannel.
//   - `Close()`: called once by BASS_StreamFree on the freeing thread, after the source has
//     left its mixer; a source that owns a thread stops and joins it here.
//
// Threads and locks
//   A mixer's channel lock is held by each read for its whole pass (sources, effect, DSPs,
//   encoders) and briefly by every change of its chain; BASS_ChannelLock holds it from outside.
//   Order: a slot's lock, then a channel lock, then a source's own locks, the registry's lock
//   last. Nothing in a read waits for a slot's lock: syncs fire after the channel lock is
//   released. A DSP callback must not change the chain of the mixer that calls it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/bass.h"

// ---- errors

// A failure of an engine call, carrying its BASS error code (one of bass.h's BASS_ERROR_*).
class AudioError : public std::runtime_error {
 public:
  AudioError(int _code, const std::string &what) : std::runtime_error(what), code(_code) {}
  int Code() const noexcept { return code; }

 private:
  int code;
};

// Sets the calling thread's error code (what BASS_ErrorGetCode reports).
void SetError(int code) noexcept;
// Sets the calling thread's error code and returns 0: `return Fail(BASS_ERROR_HANDLE);`.
inline DWORD Fail(int code) noexcept {
  SetError(code);
  return 0;
}
// For the catch (...) at a BASS_* edge: sets the code of the exception in flight (AudioError's
// own, BASS_ERROR_MEM for std::bad_alloc, BASS_ERROR_UNKNOWN otherwise) and returns 0.
DWORD FailWithCurrentException() noexcept;
// Sets BASS_OK and returns value: `return Succeed(handle);`.
template <typename T>
T Succeed(T value) noexcept {
  SetError(BASS_OK);
  return value;
}

// ---- objects and the handle registry

class EngineObject {
 public:
  EngineObject() = default;
  virtual ~EngineObject() = default;
  EngineObject(const EngineObject &) = delete;
  EngineObject &operator=(const EngineObject &) = delete;
  // The handle given by RegisterObject, 0 before.
  DWORD Handle() const noexcept { return object_handle.load(std::memory_order_relaxed); }
  // Releases what the object holds besides memory (threads, devices, processes); called once,
  // on the thread that frees the handle, after the object has left the registry. Never throws.
  virtual void Close() noexcept {}

 private:
  friend DWORD RegisterObject(std::shared_ptr<EngineObject> object);
  std::atomic<DWORD> object_handle{0};
};

// A channel: what BASS_StreamFree frees (push streams, mixers, internet streams, capture
// channels).
class Channel : public EngineObject {};

// Registers an object and returns its new handle. Throws AudioError(BASS_ERROR_NOCHAN) when
// every handle is in use.
DWORD RegisterObject(std::shared_ptr<EngineObject> object);
// Takes the object out of the registry (its handle becomes invalid at once) and returns it
// without closing it; null when the handle is unknown. Waits only for look-ups already in
// progress (a few instructions).
std::shared_ptr<EngineObject> UnregisterObject(DWORD handle) noexcept;
// The object of a handle, null when the handle is unknown. Lock-free; any thread.
std::shared_ptr<EngineObject> LookupObject(DWORD handle) noexcept;
template <typename T>
std::shared_ptr<T> LookupObject(DWORD handle) noexcept {
  return std::dynamic_pointer_cast<T>(LookupObject(handle));
}

// ---- sources

enum class SampleFormat { Int16, Float };
constexpr size_t BytesPerFrame(SampleFormat format) noexcept { return format == SampleFormat::Int16 ? 4 : 8; }

class Mixer;

// A channel that yields stereo frames at its own rate (see the top of this file).
class Source : public Channel {
 public:
  // Throws AudioError(BASS_ERROR_FREQ) for a rate outside 1..384000 Hz.
  Source(DWORD _rate, SampleFormat _format);
  DWORD Rate() const noexcept { return source_rate; }
  SampleFormat Format() const noexcept { return source_format; }

  // Copies at most `frames` whole frames into dst; never blocks. See the top of this file.
  virtual size_t ReadFrames(void *dst, size_t frames) noexcept = 0;
  // True once no more data will come and everything was read.
  virtual bool Ended() const noexcept { return false; }
  // The tag text of a type (BASS_TAG_META); false when there is none. Any thread.
  virtual bool GetTags(DWORD type, std::string &out) const;

  // Marks a sync type (BASS_SYNC_META, BASS_SYNC_END) as raised; it fires at the next read
  // of the channel, on the reading thread, outside the mixer's lock. Any thread; lock-free.
  // A type nobody has set a handler for yet is not kept: a stream's first title comes while
  // it connects, and the caller reads it itself once connected; kept, it would fire later
  // and be taken a second time.
  void RaiseSync(DWORD type) noexcept {
    type &= sync_types.load(std::memory_order_acquire);
    if (type != 0) pending_syncs.fetch_or(type, std::memory_order_acq_rel);
  }
  bool SyncsPending() const noexcept { return pending_syncs.load(std::memory_order_acquire) != 0; }
  // Calls the handlers of the raised syncs on the calling thread. The engine calls this after
  // a read; a source never calls it itself.
  void FirePendingSyncs() noexcept;
  // BASS_ChannelSetSync: a handler for a type (BASS_SYNC_END or BASS_SYNC_META). Throws
  // AudioError.
  HSYNC AddSync(DWORD type, SYNCPROC *proc, void *user);

  // The engine's bookkeeping of which mixer reads this source (guarded by link_mutex).
  std::mutex link_mutex;
  std::weak_ptr<Mixer> mixer;
  bool freed = false;

 private:
  struct Sync {
    HSYNC handle;
    DWORD type;
    SYNCPROC *proc;
    void *user;
  };
  static constexpr size_t MAX_SYNCS = 8;
  DWORD source_rate;
  SampleFormat source_format;
  std::atomic<DWORD> pending_syncs{0};
  std::atomic<DWORD> sync_types{0};  // the types that have a handler
  std::mutex sync_mutex;
  std::vector<Sync> syncs;
};

// A new handle for a DSP, sync or effect (unique for the process, never 0).
DWORD NewSubHandle() noexcept;

// ---- push streams

// Frames that a push stream dropped because its reader did not keep up (its bounded queue
// holds PUSH_STREAM_SECONDS of audio; when full, the oldest audio goes). 0 for an unknown
// handle.
constexpr unsigned PUSH_STREAM_SECONDS = 4;
uint64_t PushStreamDroppedFrames(HSTREAM handle) noexcept;
// Whole frames put into a push stream since it was made (dropped ones included). 0 for an
// unknown handle.
uint64_t PushStreamWrittenFrames(HSTREAM handle) noexcept;

// ---- capture accounting

// What one running capture (a recording device, a WASAPI endpoint, an ASIO input channel)
// has done since it started, in frames at its own rate. Its backend counts on the capture
// thread with single atomic values, so any thread may read them; a reader may see one
// buffer's worth of difference between the fields.
struct CaptureCounts {
  uint64_t delivered = 0;  // frames handed to the capture callback
  uint64_t lost = 0;       // frames the backend knows were lost before delivery (overruns,
                           // gaps in the server's frame clock, holes in the server's stream)
  uint64_t clock = 0;      // frames the device's own clock advanced while it delivered (JACK's
                           // frame time); 0 where the backend has no such clock
  bool ended = false;      // the capture ended by itself (device unplugged, server gone): it
                           // delivers nothing more until its last client has left and it starts anew
};
// The counts of the capture running on recording device `device` (BASS_RecordInit's number),
// of the WASAPI endpoint `device`, or of ASIO input channel `channel` of card `card` (the
// channel a pair's callback was enabled on). All zero when it does not run. Main thread.
CaptureCounts RecordCaptureCounts(DWORD device) noexcept;
CaptureCounts WasapiCaptureCounts(DWORD device) noexcept;
CaptureCounts AsioCaptureCounts(DWORD card, DWORD channel) noexcept;

// ---- process end

// Stops every encoder still running and waits, bounded (ENCODER_FINISH_TIMEOUT_MS in all),
// for each to finish its file (a program to end, a WMA file to get its trailer), ending the
// rest at once (a program is killed, a WMA file closed as it stands). The program calls it
// once at exit, after the slots are gone; tests call it to wait for their files. Never
// throws.
void EngineShutdown() noexcept;
