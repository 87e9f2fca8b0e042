/*
 * head and tail count every byte ever put and consumed, so head minus tail is the queued amount
 * and each count modulo capacity is its position in the buffer.
 */
#include "audio/ByteQueue.h"

#include <algorithm>
#include <cstring>

ByteQueue::ByteQueue(size_t _capacity) : capacity(_capacity), bytes(new unsigned char[_capacity]) {}

bool ByteQueue::Put(const unsigned char *data, size_t length) noexcept {
  uint64_t h = head.load(std::memory_order_relaxed);
  uint64_t t = tail.load(std::memory_order_acquire);
  if (capacity - (h - t) < length) return false;
  size_t start = static_cast<size_t>(h % capacity);
  size_t first = std::min(length, capacity - start);
  std::memcpy(&bytes[start], data, first);
  // This copies the wrapped part: with capacity 8, start 6 and length 4, two bytes go to 6..7,
  // then two to 0..1; it copies zero bytes when nothing wraps.
  std::memcpy(&bytes[0], data + first, length - first);
  // Release comes after the copies, so a consumer that sees the new head also sees the bytes.
  head.store(h + length, std::memory_order_release);
  return true;
}

size_t ByteQueue::Peek(const unsigned char *&data) const noexcept {
  uint64_t t = tail.load(std::memory_order_relaxed);
  uint64_t h = head.load(std::memory_order_acquire);
  size_t start = static_cast<size_t>(t % capacity);
  data = &bytes[start];
  return static_cast<size_t>(std::min<uint64_t>(h - t, capacity - start));
}

void ByteQueue::Consume(size_t length) noexcept { tail.fetch_add(length, std::memory_order_release); }

size_t ByteQueue::Queued() const noexcept {
  return static_cast<size_t>(head.load(std::memory_order_acquire) - tail.load(std::memory_order_acquire));
}
