#pragma once
// A bounded single-producer single-consumer byte queue without locks: the pump thread puts
// an encoder's data in, the encoder's writer thread takes it out.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

class ByteQueue {
 public:
  // Allocates the queue. Throws std::bad_alloc.
  explicit ByteQueue(size_t _capacity);
  // Appends all `length` bytes, or nothing when they do not fit (returns false). Producer only.
  bool Put(const unsigned char *data, size_t length) noexcept;
  // The longest run of queued bytes that lies contiguous in memory (consumer only), and its
  // release once used.
  size_t Peek(const unsigned char *&data) const noexcept;
  void Consume(size_t length) noexcept;
  size_t Queued() const noexcept;

 private:
  size_t capacity;
  std::unique_ptr<unsigned char[]> bytes;
  std::atomic<uint64_t> head{0};  // written by the producer
  std::atomic<uint64_t> tail{0};  // written by the consumer
};
