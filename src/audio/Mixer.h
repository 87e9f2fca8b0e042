#pragma once
// The decoding mixer: sums its sources, converted to float stereo at its own rate, and runs
// the chain on every block it yields: effects and DSP callbacks in priority order, then the
// attached encoders. BASS_ChannelGetData on the mixer drives all of it on the calling thread.

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/Engine.h"

class CommandEncoder;
class DelayEffect;
class MixerInput;

class Mixer : public Channel, public std::enable_shared_from_this<Mixer> {
 public:
  // Frames processed per pass through the chain; scratch buffers are this size.
  static constexpr size_t CHUNK_FRAMES = 4096;
  // Sources a mixer reads at once.
  static constexpr size_t MAX_INPUTS = 16;

  // Throws AudioError or std::bad_alloc.
  explicit Mixer(DWORD _rate);
  ~Mixer() override;
  DWORD Rate() const noexcept { return rate; }

  // Adds a source with its converter. Throws AudioError (BASS_ERROR_ALREADY when the source
  // is in a mixer, BASS_ERROR_NOCHAN when the mixer is full, BASS_ERROR_HANDLE when freed).
  void AddInput(const std::shared_ptr<Source> &source);
  // Takes a source out (nothing when it is not in). Never throws.
  void RemoveInput(const Source *source) noexcept;

  // BASS_ChannelGetData: yields at most `length` bytes of float stereo, only what the sources
  // hold. Returns the bytes written, or -1 after setting the error code.
  DWORD Read(void *buffer, DWORD length) noexcept;

  // Chain stages (BASS_ChannelSetDSP / RemoveDSP, BASS_ChannelSetFX). Throw AudioError.
  HDSP AddDsp(DSPPROC *proc, void *user, int priority);
  bool RemoveDsp(HDSP dsp) noexcept;
  HFX AddFx(const std::shared_ptr<DelayEffect> &fx, int priority);

  // Encoders fed at the end of the chain. Detach returns false when it was not attached.
  void AttachEncoder(const std::shared_ptr<CommandEncoder> &encoder);
  bool DetachEncoder(const CommandEncoder *encoder) noexcept;

  // BASS_ChannelLock: holds off (true) or allows again (false) the reads; counted per
  // thread. False when unlocking without holding.
  bool Lock(bool lock) noexcept;
  // The channel lock: held by a read for its whole pass and by every change of the chain.
  std::recursive_mutex &ChannelMutex() noexcept { return channel_mutex; }

  void Close() noexcept override;

 private:
  struct Stage {
    int priority;
    DWORD handle;
    DSPPROC *proc;
    void *user;
    std::shared_ptr<DelayEffect> fx;
  };
  void InsertStage(Stage stage);

  DWORD rate;
  std::recursive_mutex channel_mutex;
  bool closed = false;
  std::vector<std::unique_ptr<MixerInput>> inputs;
  std::vector<Stage> stages;
  std::vector<std::shared_ptr<CommandEncoder>> encoders;
  std::unique_ptr<float[]> mix;  // CHUNK_FRAMES frames
  // BASS_ChannelLock's holder and depth; only the holder changes them.
  std::atomic<std::thread::id> lock_owner{};
  int lock_depth = 0;
};

// Takes a freed source out of its mixer (BASS_StreamFree). Never throws.
void DetachSource(Source &source) noexcept;
