#pragma once
// Push streams: the hand-over from a capture thread (BASS_StreamPutData) to the mixer that
// reads the stream. The queue between them is a bounded lock-free ring; a writer never waits
// and never allocates, and when the reader falls behind the oldest audio is dropped and
// counted.

#include <atomic>
#include <cstdint>
#include <memory>

#include "audio/Engine.h"

// A ring of whole frames (one or two 32-bit words each) between one writer and readers.
// Every word is an atomic, so a reader racing with a writer that overwrites old audio reads
// defined values, and its claim (a compare-exchange on the read position) tells it whether
// what it copied is still valid.
class PushRing {
 public:
  // Allocates the ring. Throws std::bad_alloc.
  PushRing(size_t _capacity_frames, size_t _words_per_frame);
  // Appends frames (bytes in native order, any alignment). When they do not fit, the oldest
  // frames are dropped first. One writer at a time; never blocks.
  void Write(const unsigned char *bytes, size_t frames) noexcept;
  // Takes at most `frames` frames into dst (any alignment); returns how many. Never blocks.
  size_t Read(unsigned char *dst, size_t frames) noexcept;
  // Frames queued now.
  size_t Queued() const noexcept;
  uint64_t Dropped() const noexcept { return dropped.load(std::memory_order_relaxed); }
  // Frames written since the ring was made, dropped ones included.
  uint64_t Written() const noexcept { return written.load(std::memory_order_relaxed); }
  size_t Capacity() const noexcept { return capacity; }

 private:
  void StoreFrames(uint64_t position, const unsigned char *bytes, size_t frames) noexcept;
  void LoadFrames(uint64_t position, unsigned char *dst, size_t frames) const noexcept;
  size_t capacity;
  size_t words_per_frame;
  std::unique_ptr<std::atomic<uint32_t>[]> words;
  std::atomic<uint64_t> write_position{0};
  std::atomic<uint64_t> read_position{0};
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> written{0};
};

// BASS_StreamCreate(freq, 2, [BASS_SAMPLE_FLOAT] | BASS_STREAM_DECODE, STREAMPROC_PUSH, 0).
class PushStream : public Source {
 public:
  // Throws AudioError or std::bad_alloc.
  PushStream(DWORD _rate, SampleFormat _format);
  // BASS_StreamPutData: queues whole frames; a partial frame waits for the rest of its bytes.
  // With BASS_STREAMPROC_END in length, the stream ends once its queue is read. Returns the
  // bytes queued. One writer at a time; never blocks, never allocates.
  DWORD Put(const void *buffer, DWORD length) noexcept;
  size_t ReadFrames(void *dst, size_t frames) noexcept override;
  bool Ended() const noexcept override;
  uint64_t Dropped() const noexcept { return ring.Dropped(); }
  uint64_t Written() const noexcept { return ring.Written(); }

 private:
  PushRing ring;
  unsigned char carry[8] = {};
  size_t carry_length = 0;
  std::atomic<bool> end_marked{false};
};

// The length flag of BASS_StreamPutData that ends a push stream.
constexpr DWORD BASS_STREAMPROC_END = 0x80000000;
