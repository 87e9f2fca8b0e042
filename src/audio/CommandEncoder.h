#pragma once
// A command-line encoder attached to a mixer (BASS_Encode_Start). The mixer's reads put its
// data, as 16-bit little-endian stereo, into the encoder's bounded queue; its writer thread
// writes the queue into the program's standard input, watches the program, and after the
// stop finishes the file: it closes the pipe, waits a bounded time for the program to end,
// and kills it if it does not.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/EncoderProcess.h"
#include "audio/QueuedEncoder.h"

class Mixer;

class CommandEncoder : public QueuedEncoder {
 public:
  // Starts the program (argv, from SplitCommandLine) for 16-bit stereo at `rate`, and the
  // writer thread. The queue holds ENCODER_QUEUE_SECONDS of audio plus `preload_frames`, room
  // for audio given before the start (PreparedEncoder::Preload). Throws AudioError
  // (BASS_ERROR_FILEOPEN when the program cannot be started).
  CommandEncoder(const std::vector<std::string> &argv, DWORD rate, size_t preload_frames = 0);
  // Kills the program if it still runs and joins the writer thread.
  ~CommandEncoder() override;

  // Called by the mixer's read for every block of float stereo (at most CHUNK_FRAMES
  // frames): converts to 16 bits (clipped) and queues. Never blocks, never allocates; a full
  // queue marks the encoder failed.
  void Feed(const float *samples, size_t frames) noexcept;
  // The same with frames already in 16 bits (at most CHUNK_FRAMES).
  void Feed(const int16_t *samples, size_t frames) noexcept;
  std::string FailureText() const override;
  bool FailureSettled() const noexcept override;
  void Detach() noexcept override;

  std::weak_ptr<Mixer> mixer;  // the channel it is attached to

 private:
  void WriterThread() noexcept override;
  void ReadErrorOutput() noexcept;
  // Once the encoder failed: what the program took is what went into its pipe, less, for a
  // program that is gone, what it left unread there and what it may have held unwritten.
  void SettleTaken() noexcept;
  uint64_t written = 0;  // bytes written into the pipe; writer thread only
  bool taken_settled = false;

  std::string program;
  uint64_t hold_bytes;  // PROGRAM_HOLD_SECONDS of input
  EncoderProcess process;
  std::unique_ptr<int16_t[]> scratch;  // Feed's 16-bit block
  mutable std::mutex status_mutex;     // guards the two below
  std::string error_tail;              // the end of the program's standard error
  int exit_status = -1;                // wait status once reaped as the reason, else -1
  // Set by the writer once a failure's reason is known: the program was reaped, it still ran
  // after its queue filled, or its broken pipe was not followed by its end in time.
  std::atomic<bool> failure_settled{false};
};
