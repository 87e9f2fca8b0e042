#pragma once
// An encoder made ready for its file before it takes any data. A slot prepares the next
// file's encoder before a cut, so that the cut itself, under the slot's lock and the mixer's
// hold (BASS_ChannelLock), only swaps one encoder for the next: no program is started, no
// thread created and no file header written while the mixer waits. A prepared encoder may
// be made on any thread and handed to another.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "audio/bass.h"

class QueuedEncoder;

class PreparedEncoder {
 public:
  // None.
  PreparedEncoder() noexcept;
  // An encoder that was never started is ended at once: its program is killed, its WMA file
  // closed as it stands (the caller removes the file). Waits for its writer thread, which
  // ends at once.
  ~PreparedEncoder();
  PreparedEncoder(PreparedEncoder &&other) noexcept;
  PreparedEncoder &operator=(PreparedEncoder &&other) noexcept;
  PreparedEncoder(const PreparedEncoder &) = delete;
  PreparedEncoder &operator=(const PreparedEncoder &) = delete;

  // A command-line encoder: the program of command_line (split as BASS_Encode_Start splits
  // it) started for raw 16-bit stereo at rate, its writer thread waiting for data. None, with
  // the error code set, when it cannot be prepared (BASS_ERROR_FILEOPEN: the program cannot
  // be started). `preload_frames`: room for that much audio given by Preload. Never throws.
  static PreparedEncoder Command(const std::string &command_line, DWORD rate,
                                 size_t preload_frames = 0) noexcept;
  // A WMA encoder with BASS_WMA_EncodeOpenFile's arguments: its file created and its header
  // written, its writer thread waiting for data. None, with the error code set, when it
  // cannot be prepared (BASS_ERROR_CODEC: a format the encoder refuses, BASS_ERROR_CREATE:
  // the file cannot be created). Never throws.
  static PreparedEncoder Wma(DWORD rate, DWORD channels, DWORD flags, DWORD bitrate, const std::string &path,
                             size_t preload_frames = 0) noexcept;

  explicit operator bool() const noexcept { return encoder != nullptr; }
  // Audio for the start of the file, ahead of what the mixer gives after Start: float stereo
  // frames at the encoder's rate, queued in the room asked for at the preparation. Only
  // before Start, on the thread that will start it. False when they did not fit (the encoder
  // is then failed). Never blocks, never throws.
  bool Preload(const float *samples, size_t frames) noexcept;
  // The same with 16-bit frames (1 << 15 = full scale), which reach a program unchanged.
  bool Preload(const int16_t *samples, size_t frames) noexcept;
  // Frames of its input that reached the file (QueuedEncoder::FramesTaken); 0 for an unknown
  // handle. Any thread.
  static uint64_t FramesTaken(HENCODE handle) noexcept;
  // The encoder's writer thread has ended: a program has been reaped, so its file changes no
  // more (QueuedEncoder::Finished); false for an unknown handle. Any thread.
  static bool Finished(HENCODE handle) noexcept;
  // Keeps keep alive until the encoder has finished its file, whether it was started or
  // not (QueuedEncoder::KeepUntilFinished). Never throws.
  void KeepUntilFinished(std::shared_ptr<void> keep) noexcept;

  // The encoder takes data from now on; returns its handle and leaves this empty. A
  // command-line encoder joins the end of mixer's chain (BASS_Encode_Stop ends it); a WMA
  // encoder takes BASS_WMA_EncodeWrite (BASS_WMA_EncodeClose ends it) and mixer is not used.
  // Takes the mixer's channel lock, which the holder of BASS_ChannelLock already has, and
  // the handle registry's, each for a moment; never waits on a program or a disk. Returns 0
  // with the error code set when mixer is not a mixer; the encoder then stays prepared.
  // Never throws.
  HENCODE Start(HSTREAM mixer) noexcept;

 private:
  explicit PreparedEncoder(std::shared_ptr<QueuedEncoder> _encoder) noexcept;
  void Discard() noexcept;
  std::shared_ptr<QueuedEncoder> encoder;
};
