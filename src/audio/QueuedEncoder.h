#pragma once
// What the two kinds of encoder share (the command-line programs of CommandEncoder and the
// WMA files of WmaEncoder): the mixer's read puts the data into a bounded queue, without a
// lock, a wait or an allocation, and a writer thread of the encoder's own takes it from
// there to the program or the file. A full queue marks the encoder failed rather than
// stalling the read. Once stopped, an encoder finishes its file on its writer thread, in the
// background and bounded; nobody waits for it but the end of the process (EngineShutdown).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "audio/ByteQueue.h"
#include "audio/Engine.h"
#include "base/UniqueFd.h"

// How long a stopped encoder may take to write out its queue and finish its file, and how
// much audio its queue holds.
constexpr int ENCODER_FINISH_TIMEOUT_MS = 10000;
constexpr unsigned ENCODER_QUEUE_SECONDS = 10;

struct pollfd;

class QueuedEncoder : public EngineObject {
 public:
  enum class Failure { None, Exited, QueueFull, WriteFailed };

  // Takes data while it is neither stopped nor failed.
  bool Active() const noexcept;
  // Why it failed (EncoderFailureText's text); empty while it works.
  virtual std::string FailureText() const = 0;
  // The failure's reason is final: FailureText no longer changes. A command-line encoder's
  // broken pipe waits for the program's end (EncoderFailureSettled); others are final at once.
  virtual bool FailureSettled() const noexcept { return CurrentFailure() != Failure::None; }
  // Ends the input: the writer thread writes out what is queued and finishes the file
  // (bounded). Returns at once.
  void Stop() noexcept;
  // Ends the writer's work at once: the program is killed, a file is closed as it stands.
  // The end of the bounded wait at process exit, and of an encoder never started.
  void KillNow() noexcept;
  // The writer thread has finished the file and ended.
  bool Finished() const noexcept { return finished.load(std::memory_order_acquire); }
  // Bytes waiting in the queue for the writer thread.
  size_t Queued() const noexcept { return queue.Queued(); }
  // Frames of its input that reached the file: written into it, or read by the program from
  // its pipe. After a failure, what may not have reached the file is not counted (what a
  // dead program left in its pipe or held unwritten, what a failed WMA file had not yet on
  // its disk), so the next file may repeat a little but misses nothing; a program still
  // running after a failure reads the rest. Any thread.
  uint64_t FramesTaken() const noexcept {
    return taken_bytes.load(std::memory_order_acquire) / frame_bytes_in;
  }
  // Takes the encoder out of what feeds it (a mixer's chain); the process-end's stop calls
  // it before Stop. Never blocks.
  virtual void Detach() noexcept {}
  // Keeps `keep` alive until the file is finished (when the writer thread ends), so that
  // what protects the file (its entry in the slots' list of files being written) lasts as
  // long as anything writes it. Any thread; never throws.
  void KeepUntilFinished(std::shared_ptr<void> keep) noexcept;

 protected:
  // Allocates the queue (queue_bytes, a multiple of the input's frame size, frame_bytes) and
  // the wake-up event. Throws AudioError or std::bad_alloc. The derived class starts the
  // writer thread last in its constructor and joins it first in its destructor.
  QueuedEncoder(size_t queue_bytes, size_t frame_bytes);
  ~QueuedEncoder() override;

  // Queues length bytes and wakes the writer once the queue holds the wake-up amount (every
  // time without one); a full queue marks the encoder failed. Reading thread only; never
  // blocks, never allocates.
  void Put(const void *data, size_t length) noexcept;
  // The queued bytes that wake the writer at once; below them it takes the queue when its
  // wait (WaitForWork's timeout) ends. Set by the derived constructor, before the writer runs.
  void SetWakeBytes(size_t bytes) noexcept { wake_bytes = bytes; }
  // The first failure sticks; later ones are ignored.
  void Fail(Failure reason) noexcept;
  Failure CurrentFailure() const noexcept { return failure.load(std::memory_order_acquire); }
  bool Stopping() const noexcept { return stopping.load(std::memory_order_acquire); }
  bool Killed() const noexcept { return kill_now.load(std::memory_order_acquire); }
  // Waits until Put, Stop or KillNow wakes the writer, at most timeout_ms, or until one of
  // the `extra_count` descriptors in `extra` is ready as poll() asks it. Writer thread only.
  void WaitForWork(int timeout_ms, pollfd *extra = nullptr, size_t extra_count = 0) noexcept;
  void Wake() noexcept;
  void StartWriter();
  void JoinWriter() noexcept;
  // The writer thread's body; it ends once the file is finished.
  virtual void WriterThread() noexcept = 0;

  // The writer counts what reached the file (FramesTaken): adds bytes taken, or sets the
  // count once a failure shows how much really did. Writer thread only.
  void Took(size_t bytes) noexcept { taken_bytes.fetch_add(bytes, std::memory_order_acq_rel); }
  void SetTaken(uint64_t bytes) noexcept { taken_bytes.store(bytes, std::memory_order_release); }
  uint64_t TakenBytes() const noexcept { return taken_bytes.load(std::memory_order_acquire); }

  ByteQueue queue;

 private:
  size_t frame_bytes_in;
  size_t wake_bytes = 0;
  std::atomic<uint64_t> taken_bytes{0};
  void RunWriter() noexcept;
  UniqueFd wake_fd;
  std::atomic<Failure> failure{Failure::None};
  std::atomic<bool> stopping{false};
  std::atomic<bool> kill_now{false};
  std::atomic<bool> finished{false};
  std::mutex keep_mutex;  // guards keep
  std::shared_ptr<void> keep;
  std::thread writer;
};

// Keeps a started encoder until it has finished and left the handle registry, so that its
// writer thread is joined on some thread that is not its own (EngineShutdown waits for it).
void AddLiveEncoder(std::shared_ptr<QueuedEncoder> encoder);
// Joins the writer threads of stopped encoders that have finished. Never blocks.
void ReapEncoders() noexcept;
// Stops every started encoder, waits at most timeout_ms in all for them to finish their
// files, ends the rest at once (KillNow) and joins every writer thread (EngineShutdown).
void StopAllEncoders(int timeout_ms) noexcept;
