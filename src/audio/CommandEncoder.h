#pragma once
// A command-line encoder attached to a mixer (BASS_Encode_Start). The mixer's reads put its
// data, as 16-bit little-endian stereo, into a bounded queue; a writer thread of the encoder
// writes the queue into the program's standard input, watches the program, and after the
// stop finishes the file: it closes the pipe, waits a bounded time for the program to end,
// and kills it if it does not.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/ByteQueue.h"
#include "audio/EncoderProcess.h"
#include "audio/Engine.h"

class Mixer;

// How long a stopped encoder may take to write out its queue and end, and the queue's size.
constexpr int ENCODER_FINISH_TIMEOUT_MS = 10000;
constexpr unsigned ENCODER_QUEUE_SECONDS = 10;

class CommandEncoder : public EngineObject {
 public:
  enum class Failure { None, Exited, QueueFull, WriteFailed };

  // Starts the program (argv, from SplitCommandLine) for 16-bit stereo at `rate`, and the
  // writer thread. Throws AudioError (BASS_ERROR_FILEOPEN when the program cannot be started).
  CommandEncoder(const std::vector<std::string> &argv, DWORD rate);
  // Stops, kills the program if it still runs, and joins the writer thread.
  ~CommandEncoder() override;

  // Called by the mixer's read for every block of float stereo (at most CHUNK_FRAMES
  // frames): converts to 16 bits (clipped) and queues. Never blocks, never allocates; a full
  // queue marks the encoder failed.
  void Feed(const float *samples, size_t frames) noexcept;
  // Ends the input: the writer thread writes out what is queued, closes the pipe and lets the
  // program finish (bounded). Returns at once.
  void Stop() noexcept;
  bool Active() const noexcept;
  // EncoderFailureText's text; empty while working.
  std::string FailureText() const;
  // The writer thread has ended (the program is reaped).
  bool Finished() const noexcept { return finished.load(std::memory_order_acquire); }
  // Bytes waiting in the queue for the writer thread.
  size_t Queued() const noexcept { return queue.Queued(); }
  // Kills the program now (the end of the bounded wait at process exit).
  void KillNow() noexcept;

  std::weak_ptr<Mixer> mixer;  // the channel it is attached to

 private:
  void WriterThread() noexcept;
  void Wake() noexcept;
  void Fail(Failure failure) noexcept;
  void ReadErrorOutput() noexcept;

  std::string program;
  EncoderProcess process;
  ByteQueue queue;
  std::unique_ptr<unsigned char[]> scratch;
  int wake_fd = -1;
  std::atomic<Failure> failure{Failure::None};
  std::atomic<bool> stopping{false};
  std::atomic<bool> kill_now{false};
  std::atomic<bool> finished{false};
  mutable std::mutex status_mutex;  // guards the two below
  std::string error_tail;           // the end of the program's standard error
  int exit_status = -1;             // wait status once reaped while working, else -1
  std::thread writer;
};

// Joins the writer threads of stopped encoders that have finished. Never blocks.
void ReapEncoders() noexcept;
// Stops every command-line encoder, waits at most timeout_ms in all for them to finish their
// files, kills the rest and joins every writer thread (EngineShutdown).
void StopAllCommandEncoders(int timeout_ms) noexcept;
