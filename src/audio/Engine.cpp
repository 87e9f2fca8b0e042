#include "audio/Engine.h"

#include <array>
#include <cassert>
#include <csignal>
#include <new>
#include <thread>

#include "audio/Mixer.h"
#include "audio/QueuedEncoder.h"

namespace {

thread_local int error_code = BASS_OK;

// The handle table: the low INDEX_BITS of a handle pick an entry, the high bits count the
// entry's reuses, so a freed handle stays invalid. Look-ups are lock-free: a reader pins the
// entry, checks the handle and copies the shared_ptr; unregistering clears the handle and
// waits for the pins in progress before it takes the object out.
constexpr unsigned INDEX_BITS = 12;
constexpr DWORD INDEX_MASK = (1u << INDEX_BITS) - 1;
constexpr size_t ENTRY_COUNT = size_t{1} << INDEX_BITS;

struct Entry {
  std::atomic<DWORD> handle{0};
  std::atomic<uint32_t> pins{0};
  std::shared_ptr<EngineObject> object;  // written only while handle is 0 and nobody pins
  DWORD generation = 0;                  // guarded by registry_mutex
  bool used = false;                     // guarded by registry_mutex
};

std::array<Entry, ENTRY_COUNT> entries;
std::mutex registry_mutex;  // a leaf lock: nothing else is taken while it is held
size_t next_free = 1;       // where the search for a free entry starts

std::atomic<DWORD> sub_handles{0x40000000};

struct Options {
  std::atomic<DWORD> float_dsp{0};
  std::atomic<DWORD> net_playlist{0};
};
Options options;
std::mutex init_mutex;
bool initialised = false;

}  // namespace

void SetError(int code) noexcept { error_code = code; }

DWORD FailWithCurrentException() noexcept {
  try {
    throw;
  } catch (const AudioError &e) {
    SetError(e.Code());
  } catch (const std::bad_alloc &) {
    SetError(BASS_ERROR_MEM);
  } catch (...) {
    SetError(BASS_ERROR_UNKNOWN);
  }
  return 0;
}

DWORD RegisterObject(std::shared_ptr<EngineObject> object) {
  assert(object && object->Handle() == 0);
  std::lock_guard guard{registry_mutex};
  for (size_t n = 0; n < ENTRY_COUNT - 1; ++n) {
    size_t index = next_free;
    next_free = next_free + 1 < ENTRY_COUNT ? next_free + 1 : 1;
    Entry &e = entries[index];
    if (e.used) continue;
    e.used = true;
    e.generation = (e.generation + 1) & (0xFFFFFFFFu >> INDEX_BITS);
    if (e.generation == 0) e.generation = 1;
    DWORD handle = (e.generation << INDEX_BITS) | static_cast<DWORD>(index);
    object->object_handle.store(handle, std::memory_order_relaxed);
    e.object = std::move(object);
    e.handle.store(handle, std::memory_order_seq_cst);
    return handle;
  }
  throw AudioError(BASS_ERROR_NOCHAN, "every engine handle is in use");
}

std::shared_ptr<EngineObject> UnregisterObject(DWORD handle) noexcept {
  DWORD index = handle & INDEX_MASK;
  if (index == 0) return nullptr;
  std::lock_guard guard{registry_mutex};
  Entry &e = entries[index];
  if (!e.used || e.handle.load(std::memory_order_relaxed) != handle) return nullptr;
  e.handle.store(0, std::memory_order_seq_cst);
  // A reader that pinned before the store may still copy the pointer; that takes a few
  // instructions.
  while (e.pins.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  std::shared_ptr<EngineObject> object = std::move(e.object);
  e.object.reset();
  e.used = false;
  return object;
}

std::shared_ptr<EngineObject> LookupObject(DWORD handle) noexcept {
  DWORD index = handle & INDEX_MASK;
  if (index == 0) return nullptr;
  Entry &e = entries[index];
  e.pins.fetch_add(1, std::memory_order_seq_cst);
  std::shared_ptr<EngineObject> object;
  if (e.handle.load(std::memory_order_seq_cst) == handle) object = e.object;
  e.pins.fetch_sub(1, std::memory_order_release);
  return object;
}

DWORD NewSubHandle() noexcept {
  DWORD h;
  do {
    h = sub_handles.fetch_add(1, std::memory_order_relaxed);
  } while (h == 0);
  return h;
}

// ---- sources

Source::Source(DWORD _rate, SampleFormat _format) : source_rate(_rate), source_format(_format) {
  if (source_rate < 1 || source_rate > 384000) throw AudioError(BASS_ERROR_FREQ, "sample rate out of range");
}

bool Source::GetTags(DWORD, std::string &) const { return false; }

HSYNC Source::AddSync(DWORD type, SYNCPROC *proc, void *user) {
  if (type != BASS_SYNC_END && type != BASS_SYNC_META) throw AudioError(BASS_ERROR_ILLTYPE, "sync type");
  if (proc == nullptr) throw AudioError(BASS_ERROR_ILLPARAM, "no sync procedure");
  std::lock_guard guard{sync_mutex};
  if (syncs.size() >= MAX_SYNCS) throw AudioError(BASS_ERROR_NOCHAN, "too many syncs");
  HSYNC sync = NewSubHandle();
  syncs.push_back({sync, type, proc, user});
  sync_types.fetch_or(type, std::memory_order_acq_rel);
  return sync;
}

void Source::FirePendingSyncs() noexcept {
  DWORD raised = pending_syncs.exchange(0, std::memory_order_acq_rel);
  if (raised == 0) return;
  // Copy the handlers out so that none runs under sync_mutex (they take the slot's lock).
  std::array<Sync, MAX_SYNCS> fire;
  size_t count = 0;
  {
    std::lock_guard guard{sync_mutex};
    for (const Sync &s : syncs)
      if (raised & s.type) fire[count++] = s;
  }
  for (size_t i = 0; i < count; ++i) fire[i].proc(fire[i].handle, Handle(), 0, fire[i].user);
}

// ---- process set-up

int BASS_ErrorGetCode() { return error_code; }

BOOL BASS_SetConfig(DWORD option, DWORD value) {
  switch (option) {
    case BASS_CONFIG_FLOATDSP:
      options.float_dsp.store(value != 0 ? 1 : 0);
      return Succeed(TRUE);
    case BASS_CONFIG_NET_PLAYLIST:
      options.net_playlist.store(value);
      return Succeed(TRUE);
    default:
      return Fail(BASS_ERROR_ILLPARAM);
  }
}

DWORD BASS_GetConfig(DWORD option) {
  switch (option) {
    case BASS_CONFIG_FLOATDSP:
      return Succeed(options.float_dsp.load());
    case BASS_CONFIG_NET_PLAYLIST:
      return Succeed(options.net_playlist.load());
    default:
      SetError(BASS_ERROR_ILLPARAM);
      return static_cast<DWORD>(-1);
  }
}

BOOL BASS_Init(int device, DWORD freq, DWORD, void *, void *) {
  // Device 0 is the "no output" device, the only one: the program only decodes and records.
  if (device != 0) return Fail(BASS_ERROR_DEVICE);
  if (freq < 1 || freq > 384000) return Fail(BASS_ERROR_FREQ);
  std::lock_guard guard{init_mutex};
  if (initialised) return Fail(BASS_ERROR_ALREADY);
  // A dying encoder program must show as an EPIPE on its pipe, never end the recorder.
  std::signal(SIGPIPE, SIG_IGN);
  initialised = true;
  return Succeed(TRUE);
}

BOOL BASS_Start() {
  std::lock_guard guard{init_mutex};
  if (!initialised) return Fail(BASS_ERROR_INIT);
  return Succeed(TRUE);
}

BOOL BASS_SetDevice(DWORD device) {
  if (device != 0) return Fail(BASS_ERROR_DEVICE);
  std::lock_guard guard{init_mutex};
  if (!initialised) return Fail(BASS_ERROR_INIT);
  return Succeed(TRUE);
}

DWORD BASS_FX_GetVersion() {
  constexpr DWORD VERSION = 0x02040000;
  return Succeed(VERSION);
}

// ---- freeing, tags and syncs

BOOL BASS_StreamFree(HSTREAM handle) {
  std::shared_ptr<Channel> channel = LookupObject<Channel>(handle);
  if (!channel) return Fail(BASS_ERROR_HANDLE);
  std::shared_ptr<EngineObject> object = UnregisterObject(handle);
  if (!object) return Fail(BASS_ERROR_HANDLE);  // freed by another thread meanwhile
  if (auto source = std::dynamic_pointer_cast<Source>(channel)) DetachSource(*source);
  channel->Close();
  return Succeed(TRUE);
}

const char *BASS_ChannelGetTags(DWORD handle, DWORD tags) {
  // The text stays valid until the calling thread asks for tags again.
  thread_local std::string text;
  try {
    std::shared_ptr<Channel> channel = LookupObject<Channel>(handle);
    if (!channel) {
      SetError(BASS_ERROR_HANDLE);
      return nullptr;
    }
    auto source = std::dynamic_pointer_cast<Source>(channel);
    if (!source || !source->GetTags(tags, text)) {
      SetError(BASS_ERROR_NOTAVAIL);
      return nullptr;
    }
    return Succeed(text.c_str());
  } catch (...) {
    FailWithCurrentException();
    return nullptr;
  }
}

HSYNC BASS_ChannelSetSync(DWORD handle, DWORD type, QWORD, SYNCPROC *proc, void *user) {
  try {
    std::shared_ptr<Channel> channel = LookupObject<Channel>(handle);
    if (!channel) return Fail(BASS_ERROR_HANDLE);
    auto source = std::dynamic_pointer_cast<Source>(channel);
    if (!source) return Fail(BASS_ERROR_ILLTYPE);
    return Succeed(source->AddSync(type, proc, user));
  } catch (...) {
    return FailWithCurrentException();
  }
}

void EngineShutdown() noexcept { StopAllEncoders(ENCODER_FINISH_TIMEOUT_MS); }
