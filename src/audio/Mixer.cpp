/*
 * Mixes the sources joined to a decoding float stereo mixer into one buffer per read. Each source
 * is wrapped in a MixerInput that turns its samples into float and resamples them when the rates
 * differ. Mixer::Read pulls every input chunk by chunk under channel_mutex, sums the inputs, runs
 * the DSP and effect stages in priority order, feeds the attached encoders and copies the result
 * out. Inputs that ended, and sources with raised syncs, are collected under the lock and handled
 * after it is released. Close empties the mixer and marks it closed, so every later change or read
 * fails. The BASS_* calls look up handles, call the mixer and turn exceptions into the thread's
 * error code.
 */
#include "audio/Mixer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "audio/CommandEncoder.h"
#include "audio/DelayEffect.h"
#include "audio/Resampler.h"

// One source of a mixer with what converts it: its input scratch and, when its rate differs
// from the mixer's, a resampler. Made on the thread that adds the source; used under the
// channel lock.
class MixerInput {
 public:
  // The input scratch holds frames in the source's own format. At a different rate it is sized for
  // one chunk's worth plus 64 spare frames. For example, a 48000 Hz source into a 44100 Hz mixer
  // needs ceil(CHUNK_FRAMES * 1.088) + 64 frames.
  MixerInput(std::shared_ptr<Source> _source, DWORD mixer_rate)
      : source(std::move(_source)), out(new float[Mixer::CHUNK_FRAMES * 2]) {
    size_t in_capacity = Mixer::CHUNK_FRAMES;
    if (source->Rate() != mixer_rate) {
      resampler = std::make_unique<Resampler>(source->Rate(), mixer_rate, source->Format());
      in_capacity = static_cast<size_t>(
                        std::ceil(static_cast<double>(Mixer::CHUNK_FRAMES) * source->Rate() / mixer_rate)) +
                    64;
      ratio = static_cast<double>(source->Rate()) / mixer_rate;
    }
    in_frames = in_capacity;
    in.reset(new unsigned char[in_capacity * BytesPerFrame(source->Format())]);
  }

  // Converts at most `frames` frames into `out`; returns how many. Sets `finished` once the
  // source has ended and everything it gave is out.
  size_t Pull(size_t frames) noexcept {
    // An input that finished gives nothing more. Read removes it after the pass in which this was
    // set.
    if (finished) return 0;
    size_t got;
    if (!resampler) {
      if (source->Format() == SampleFormat::Float) {
        got = source->ReadFrames(out.get(), frames);
      } else {
        // 16-bit samples are scaled by 1/32768, so -32768 becomes -1.0 and 32767 becomes about
        // 0.99997. memcpy reads each sample without assuming any alignment of the byte buffer.
        got = source->ReadFrames(in.get(), frames);
        const unsigned char *p = in.get();
        for (size_t i = 0; i < got * 2; ++i) {
          int16_t s;
          std::memcpy(&s, p + 2 * i, 2);
          out[i] = static_cast<float>(s) * (1.0f / 32768.0f);
        }
      }
    } else {
      // Ask the source for about what gives `frames` output frames, less what the
      // converter already holds.
      auto wanted = static_cast<int64_t>(std::ceil(static_cast<double>(frames) * ratio)) - resampler->Delay();
      // The clamp keeps the request within the input scratch. It also turns a negative count, when
      // the converter already holds enough, into 0. For example, 100 output frames at ratio 1.088
      // give ceil(108.8) = 109, less a delay of 5, so 104 frames are asked for.
      size_t ask = static_cast<size_t>(std::clamp<int64_t>(wanted, 0, static_cast<int64_t>(in_frames)));
      size_t read = ask > 0 ? source->ReadFrames(in.get(), ask) : 0;
      got = resampler->Convert(out.get(), frames, in.get(), read);
      // Only once the source has ended and nothing new came in does the converter give out the
      // frames it still holds.
      if (got == 0 && read == 0 && source->Ended()) got = resampler->Flush(out.get(), frames);
    }
    if (got == 0 && source->Ended()) finished = true;
    return got;
  }

  std::shared_ptr<Source> source;
  std::unique_ptr<float[]> out;
  bool finished = false;

 private:
  std::unique_ptr<Resampler> resampler;
  std::unique_ptr<unsigned char[]> in;
  size_t in_frames = 0;
  double ratio = 1.0;
};

// The reserve makes each push_back in AddInput, which the size check keeps at or below MAX_INPUTS,
// free of allocation. Such a push_back cannot throw after the source has been linked. Read's fixed
// arrays also rely on that bound.
Mixer::Mixer(DWORD _rate) : rate(_rate), mix(new float[CHUNK_FRAMES * 2]) {
  if (rate < 1 || rate > 384000) throw AudioError(BASS_ERROR_FREQ, "mixer rate out of range");
  inputs.reserve(MAX_INPUTS);
}

Mixer::~Mixer() = default;

// Lock order is the channel lock, then the source's link_mutex. The freed flag stops a source that
// DetachSource has begun to free from joining. The expired check keeps a source in at most one
// live mixer.
void Mixer::AddInput(const std::shared_ptr<Source> &source) {
  // The converter is made before the lock is taken: a read waits only for the insertion.
  auto input = std::make_unique<MixerInput>(source, rate);
  std::lock_guard guard{channel_mutex};
  if (closed) throw AudioError(BASS_ERROR_HANDLE, "mixer freed");
  if (inputs.size() >= MAX_INPUTS) throw AudioError(BASS_ERROR_NOCHAN, "mixer full");
  {
    std::lock_guard link{source->link_mutex};
    if (source->freed) throw AudioError(BASS_ERROR_HANDLE, "source freed");
    if (!source->mixer.expired()) throw AudioError(BASS_ERROR_ALREADY, "source already in a mixer");
    source->mixer = weak_from_this();
  }
  inputs.push_back(std::move(input));
}

// Finding nothing is not an error: Read may already have removed the source as ended. `removed`
// outlives the guard, so the converter is destroyed after the lock is released.
void Mixer::RemoveInput(const Source *source) noexcept {
  std::unique_ptr<MixerInput> removed;
  {
    std::lock_guard guard{channel_mutex};
    auto it =
        std::find_if(inputs.begin(), inputs.end(), [&](auto &in) { return in->source.get() == source; });
    if (it == inputs.end()) return;
    removed = std::move(*it);
    inputs.erase(it);
  }
  // The converter is freed outside the lock.
}

// freed is set under link_mutex before the mixer is looked up, so a concurrent AddInput either
// sees the flag or has already been linked and is found here. RemoveInput is called after
// link_mutex is released, because it takes the channel lock, which comes first in the lock order.
void DetachSource(Source &source) noexcept {
  std::shared_ptr<Mixer> mixer;
  {
    std::lock_guard link{source.link_mutex};
    source.freed = true;
    mixer = source.mixer.lock();
    source.mixer.reset();
  }
  if (mixer) mixer->RemoveInput(&source);
}

DWORD Mixer::Read(void *buffer, DWORD length) noexcept {
  // The mixer's frames are 8 bytes (float stereo). A length of 1001 asks for 125 frames, and at
  // most 1000 bytes are written.
  size_t wanted = length / 8;
  size_t total = 0;
  // Sources whose syncs may fire, and inputs that ended; both are dealt with after the lock
  // is released, so that sync handlers may take the slot's lock.
  std::array<std::shared_ptr<Source>, MAX_INPUTS> fire;
  std::array<std::unique_ptr<MixerInput>, MAX_INPUTS> ended;
  size_t fire_count = 0, ended_count = 0;
  {
    std::lock_guard guard{channel_mutex};
    if (closed) {
      SetError(BASS_ERROR_HANDLE);
      return static_cast<DWORD>(-1);
    }
    auto *out = static_cast<unsigned char *>(buffer);
    // Sources are summed per chunk. If A gives 100 frames and B gives 60, B adds onto A's first 60
    // frames. If B came first instead, frames 60 to 100 are zeroed before A is added.
    while (total < wanted) {
      size_t chunk = std::min(CHUNK_FRAMES, wanted - total);
      size_t frames = 0;
      for (auto &input : inputs) {
        size_t got = input->Pull(chunk);
        if (got == 0) continue;
        const float *in = input->out.get();
        if (frames == 0) {
          std::memcpy(mix.get(), in, got * 8);
        } else {
          // A source with less than the others adds silence for the rest of this block.
          if (got > frames) std::fill(mix.get() + frames * 2, mix.get() + got * 2, 0.0f);
          for (size_t i = 0; i < got * 2; ++i) mix[i] += in[i];
        }
        frames = std::max(frames, got);
      }
      // When no input gave anything, the read stops. It may return 0 bytes with success.
      if (frames == 0) break;
      // Stages run in list order, which is highest priority first. A DSP is given the block's
      // length in bytes.
      for (const Stage &stage : stages) {
        if (stage.fx)
          stage.fx->Process(mix.get(), frames);
        else
          stage.proc(stage.handle, Handle(), mix.get(), static_cast<DWORD>(frames * 8), stage.user);
      }
      for (auto &encoder : encoders) encoder->Feed(mix.get(), frames);
      std::memcpy(out + total * 8, mix.get(), frames * 8);
      total += frames;
      // A short chunk means some source ran dry for now. Stopping here avoids asking again at
      // once.
      if (frames < chunk) break;
    }
    // Erasing does not advance i, because the next input moves into place. Both arrays can hold
    // every input, since inputs never exceed MAX_INPUTS.
    for (size_t i = 0; i < inputs.size();) {
      if (inputs[i]->finished) {
        inputs[i]->source->RaiseSync(BASS_SYNC_END);
        ended[ended_count++] = std::move(inputs[i]);
        inputs.erase(inputs.begin() + static_cast<ptrdiff_t>(i));
      } else {
        if (inputs[i]->source->SyncsPending()) fire[fire_count++] = inputs[i]->source;
        ++i;
      }
    }
  }
  // Clearing the link lets the ended source join a mixer again. Its BASS_SYNC_END, raised above,
  // fires only if a handler for it was set. The converter is freed outside the channel lock.
  for (size_t i = 0; i < ended_count; ++i) {
    Source &source = *ended[i]->source;
    {
      std::lock_guard link{source.link_mutex};
      source.mixer.reset();
    }
    source.FirePendingSyncs();
    ended[i].reset();
  }
  // The shared_ptr copies keep each source alive even if it is freed on another thread while its
  // handlers run.
  for (size_t i = 0; i < fire_count; ++i) {
    fire[i]->FirePendingSyncs();
    fire[i].reset();
  }
  return Succeed(static_cast<DWORD>(total * 8));
}

// Inserting before the first lower priority keeps insertion order among equals. For example, a new
// stage of priority 3 in [5, 3, 3] goes at the end.
void Mixer::InsertStage(Stage stage) {
  std::lock_guard guard{channel_mutex};
  if (closed) throw AudioError(BASS_ERROR_HANDLE, "mixer freed");
  // Higher priority first; equal priorities keep the order they were set in.
  auto at =
      std::find_if(stages.begin(), stages.end(), [&](const Stage &s) { return s.priority < stage.priority; });
  stages.insert(at, std::move(stage));
}

// The DSP handle is taken before the lock is. If InsertStage throws because the mixer is closed,
// that number is never used.
HDSP Mixer::AddDsp(DSPPROC *proc, void *user, int priority) {
  if (proc == nullptr) throw AudioError(BASS_ERROR_ILLPARAM, "no DSP procedure");
  HDSP dsp = NewSubHandle();
  InsertStage({priority, dsp, proc, user, nullptr});
  return dsp;
}

// Only DSP stages match, so an effect's registry handle can never be removed through here.
bool Mixer::RemoveDsp(HDSP dsp) noexcept {
  std::lock_guard guard{channel_mutex};
  auto it =
      std::find_if(stages.begin(), stages.end(), [&](const Stage &s) { return !s.fx && s.handle == dsp; });
  if (it == stages.end()) return false;
  stages.erase(it);
  return true;
}

// The effect is registered first to get its handle. If the insert fails, the registration is
// undone so the handle does not outlive the failure.
HFX Mixer::AddFx(const std::shared_ptr<DelayEffect> &fx, int priority) {
  HFX fx_handle = RegisterObject(fx);
  try {
    InsertStage({priority, fx_handle, nullptr, nullptr, fx});
  } catch (...) {
    UnregisterObject(fx_handle);
    throw;
  }
  return fx_handle;
}

void Mixer::AttachEncoder(const std::shared_ptr<CommandEncoder> &encoder) {
  std::lock_guard guard{channel_mutex};
  if (closed) throw AudioError(BASS_ERROR_HANDLE, "mixer freed");
  encoders.push_back(encoder);
}

// The detached encoder's reference is dropped after the lock is released.
bool Mixer::DetachEncoder(const CommandEncoder *encoder) noexcept {
  std::shared_ptr<CommandEncoder> detached;
  {
    std::lock_guard guard{channel_mutex};
    auto it = std::find_if(encoders.begin(), encoders.end(), [&](auto &e) { return e.get() == encoder; });
    if (it == encoders.end()) return false;
    detached = std::move(*it);
    encoders.erase(it);
  }
  return true;
}

// lock_depth counts this thread's holds. Unlocking is refused, giving BASS_ERROR_ALREADY, when the
// caller does not hold the lock or holds nothing.
bool Mixer::Lock(bool lock) noexcept {
  std::thread::id self = std::this_thread::get_id();
  if (lock) {
    channel_mutex.lock();
    lock_owner.store(self, std::memory_order_relaxed);
    ++lock_depth;
    return true;
  }
  if (lock_owner.load(std::memory_order_relaxed) != self || lock_depth == 0) return false;
  if (--lock_depth == 0) lock_owner.store(std::thread::id{}, std::memory_order_relaxed);
  channel_mutex.unlock();
  return true;
}

// Everything is swapped out under the lock, and closed makes later reads and changes fail.
// Sources, effects and encoders are then let go outside it: sources may join another mixer, effect
// handles become invalid, and encoders are unregistered and stopped.
void Mixer::Close() noexcept {
  std::vector<std::unique_ptr<MixerInput>> old_inputs;
  std::vector<Stage> old_stages;
  std::vector<std::shared_ptr<CommandEncoder>> old_encoders;
  {
    std::lock_guard guard{channel_mutex};
    closed = true;
    old_inputs.swap(inputs);
    old_stages.swap(stages);
    old_encoders.swap(encoders);
    // Holds of BASS_ChannelLock by this thread end with the mixer.
    if (lock_owner.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
      for (; lock_depth > 0; --lock_depth) channel_mutex.unlock();
      lock_owner.store(std::thread::id{}, std::memory_order_relaxed);
    }
  }
  for (auto &input : old_inputs) {
    std::lock_guard link{input->source->link_mutex};
    input->source->mixer.reset();
  }
  for (auto &stage : old_stages)
    if (stage.fx) UnregisterObject(stage.handle);
  for (auto &encoder : old_encoders) {
    // Encoders end with their channel.
    UnregisterObject(encoder->Handle());
    encoder->Stop();
  }
}

// ---- the calls

HSTREAM BASS_Mixer_StreamCreate(DWORD freq, DWORD chans, DWORD flags) {
  try {
    // The program's mixers are decoding float stereo mixers; nothing else is offered.
    if (chans != 2) return Fail(BASS_ERROR_FORMAT);
    if ((flags & BASS_SAMPLE_FLOAT) == 0) return Fail(BASS_ERROR_FORMAT);
    if ((flags & BASS_STREAM_DECODE) == 0) return Fail(BASS_ERROR_ILLPARAM);
    if (freq < 1 || freq > 384000) return Fail(BASS_ERROR_FREQ);
    // RegisterObject throws when no handle is free. The catch turns that into BASS_ERROR_NOCHAN.
    return Succeed(RegisterObject(std::make_shared<Mixer>(freq)));
  } catch (...) {
    return FailWithCurrentException();
  }
}

BOOL BASS_Mixer_StreamAddChannel(HSTREAM handle, DWORD channel, DWORD) {
  try {
    auto mixer = LookupObject<Mixer>(handle);
    if (!mixer) return Fail(BASS_ERROR_HANDLE);
    auto source = LookupObject<Source>(channel);
    if (!source) return Fail(BASS_ERROR_HANDLE);
    // AddInput reports a closed mixer, a full mixer, or a source freed or already in a mixer, by
    // throwing AudioError.
    mixer->AddInput(source);
    return Succeed(TRUE);
  } catch (...) {
    return FailWithCurrentException();
  }
}

HDSP BASS_ChannelSetDSP(DWORD handle, DSPPROC *proc, void *user, int priority) {
  try {
    auto mixer = LookupObject<Mixer>(handle);
    // A known handle that is not a mixer is told apart from an unknown one.
    if (!mixer) return Fail(LookupObject(handle) ? BASS_ERROR_ILLTYPE : BASS_ERROR_HANDLE);
    return Succeed(mixer->AddDsp(proc, user, priority));
  } catch (...) {
    return FailWithCurrentException();
  }
}

BOOL BASS_ChannelRemoveDSP(DWORD handle, HDSP dsp) {
  auto mixer = LookupObject<Mixer>(handle);
  // An unknown mixer and an unknown DSP both give BASS_ERROR_HANDLE.
  if (!mixer || !mixer->RemoveDsp(dsp)) return Fail(BASS_ERROR_HANDLE);
  return Succeed(TRUE);
}

HFX BASS_ChannelSetFX(DWORD handle, DWORD type, int priority) {
  try {
    auto mixer = LookupObject<Mixer>(handle);
    if (!mixer) return Fail(LookupObject(handle) ? BASS_ERROR_ILLTYPE : BASS_ERROR_HANDLE);
    if (type != BASS_FX_BFX_ECHO3) return Fail(BASS_ERROR_ILLTYPE);
    return Succeed(mixer->AddFx(std::make_shared<DelayEffect>(mixer, mixer->Rate()), priority));
  } catch (...) {
    return FailWithCurrentException();
  }
}

BOOL BASS_FXSetParameters(HFX handle, const void *params) {
  try {
    auto fx = LookupObject<DelayEffect>(handle);
    if (!fx) return Fail(BASS_ERROR_HANDLE);
    if (params == nullptr) return Fail(BASS_ERROR_ILLPARAM);
    BASS_BFX_ECHO3 echo;
    // Exactly sizeof(BASS_BFX_ECHO3) bytes are copied from params, whatever their alignment.
    std::memcpy(&echo, params, sizeof echo);
    fx->SetParameters(echo);
    return Succeed(TRUE);
  } catch (...) {
    return FailWithCurrentException();
  }
}

DWORD BASS_ChannelGetData(DWORD handle, void *buffer, DWORD length) {
  std::shared_ptr<Channel> channel = LookupObject<Channel>(handle);
  if (!channel || buffer == nullptr) {
    SetError(channel ? BASS_ERROR_ILLPARAM : BASS_ERROR_HANDLE);
    return static_cast<DWORD>(-1);
  }
  // A mixer reports its own errors and byte count.
  if (auto mixer = std::dynamic_pointer_cast<Mixer>(channel)) return mixer->Read(buffer, length);
  auto source = std::dynamic_pointer_cast<Source>(channel);
  if (!source) {
    SetError(BASS_ERROR_NOTAVAIL);
    return static_cast<DWORD>(-1);
  }
  // A source read on its own gives its own format.
  size_t frame = BytesPerFrame(source->Format());
  // A source read alone returns whole frames in its own format. For Int16, a length of 1002 gives
  // at most 250 frames, or 1000 bytes.
  size_t got = source->ReadFrames(buffer, length / frame);
  // When nothing came and the source has ended, its end sync fires here, since no mixer raises it.
  if (got == 0 && source->Ended()) {
    source->RaiseSync(BASS_SYNC_END);
    source->FirePendingSyncs();
    SetError(BASS_ERROR_ENDED);
    return static_cast<DWORD>(-1);
  }
  source->FirePendingSyncs();
  return Succeed(static_cast<DWORD>(got * frame));
}

BOOL BASS_ChannelLock(DWORD handle, BOOL lock) {
  auto mixer = LookupObject<Mixer>(handle);
  if (!mixer) return Fail(LookupObject(handle) ? BASS_ERROR_ILLTYPE : BASS_ERROR_HANDLE);
  if (!mixer->Lock(lock != FALSE)) return Fail(BASS_ERROR_ALREADY);
  return Succeed(TRUE);
}

namespace {

// Rate and bytes per frame of a channel that has a format; false otherwise.
bool ChannelFormat(DWORD handle, double &rate, double &frame_bytes) {
  // A mixer is always float stereo, so 8 bytes per frame.
  std::shared_ptr<Channel> channel = LookupObject<Channel>(handle);
  if (auto mixer = std::dynamic_pointer_cast<Mixer>(channel)) {
    rate = mixer->Rate();
    frame_bytes = 8;
    return true;
  }
  if (auto source = std::dynamic_pointer_cast<Source>(channel)) {
    rate = source->Rate();
    frame_bytes = static_cast<double>(BytesPerFrame(source->Format()));
    return true;
  }
  return false;
}

}  // namespace

QWORD BASS_ChannelSeconds2Bytes(DWORD handle, double pos) {
  double rate, frame_bytes;
  if (!ChannelFormat(handle, rate, frame_bytes)) {
    SetError(BASS_ERROR_HANDLE);
    return static_cast<QWORD>(-1);
  }
  // The 1e15 limit keeps the frame count exact in a double and within a QWORD.
  if (!std::isfinite(pos) || pos < 0 || pos * rate > 1e15) {
    SetError(BASS_ERROR_ILLPARAM);
    return static_cast<QWORD>(-1);
  }
  // Whole frames; the small allowance keeps 0.1 s at 44100 Hz from becoming 4409 frames.
  auto frames = static_cast<QWORD>(std::floor(pos * rate + 1e-6));
  // For example, 1.5 s on a 48000 Hz mixer gives 72000 frames, or 576000 bytes.
  return Succeed(frames * static_cast<QWORD>(frame_bytes));
}

double BASS_ChannelBytes2Seconds(DWORD handle, QWORD pos) {
  double rate, frame_bytes;
  if (!ChannelFormat(handle, rate, frame_bytes)) {
    SetError(BASS_ERROR_HANDLE);
    return -1.0;
  }
  // Partial frames give fractional seconds. For example, 176400 bytes of an Int16 source at 44100
  // Hz is 176400 / (4 * 44100) = 1.0 s.
  return Succeed(static_cast<double>(pos) / (frame_bytes * rate));
}
