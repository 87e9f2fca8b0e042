/*
 * Backs push streams with a ring of atomic 32-bit words addressed by two 64-bit positions that
 * only grow. Put cuts the incoming bytes into whole frames, keeps a partial tail in carry, and
 * writes the frames to the ring. When the ring is full, Write moves the read position past the
 * oldest frames. The mixer's ReadFrames copies frames out and then claims them with a
 * compare-exchange, copying again if the writer moved the read position in the meantime. The C
 * entry points create only decoding stereo push streams and report failure through the error code.
 */
#include "audio/PushStream.h"

#include <algorithm>
#include <cstring>

PushRing::PushRing(size_t _capacity_frames, size_t _words_per_frame)
    : capacity(_capacity_frames),
      words_per_frame(_words_per_frame),
      words(new std::atomic<uint32_t>[_capacity_frames * _words_per_frame]) {
  // The array is default-initialised, so each word gets its first value here.
  for (size_t i = 0; i < capacity * words_per_frame; ++i) words[i].store(0, std::memory_order_relaxed);
}

void PushRing::StoreFrames(uint64_t position, const unsigned char *bytes, size_t frames) noexcept {
  // The slot is the position modulo capacity, and a run that reaches the end wraps to slot 0: with
  // capacity 100, position 250 and 70 frames, 50 frames go to slots 50 to 99 and then 20 to slots
  // 0 to 19.
  size_t start = static_cast<size_t>(position % capacity);
  while (frames > 0) {
    size_t run = std::min(frames, capacity - start);
    std::atomic<uint32_t> *out = &words[start * words_per_frame];
    for (size_t i = 0; i < run * words_per_frame; ++i) {
      uint32_t w;
      // memcpy reads the bytes at any alignment and keeps their native order.
      std::memcpy(&w, bytes + 4 * i, 4);
      out[i].store(w, std::memory_order_relaxed);
    }
    bytes += run * words_per_frame * 4;
    frames -= run;
    start = 0;
  }
}

void PushRing::LoadFrames(uint64_t position, unsigned char *dst, size_t frames) const noexcept {
  size_t start = static_cast<size_t>(position % capacity);
  while (frames > 0) {
    size_t run = std::min(frames, capacity - start);
    const std::atomic<uint32_t> *in = &words[start * words_per_frame];
    for (size_t i = 0; i < run * words_per_frame; ++i) {
      uint32_t w = in[i].load(std::memory_order_relaxed);
      std::memcpy(dst + 4 * i, &w, 4);
    }
    dst += run * words_per_frame * 4;
    frames -= run;
    start = 0;
  }
}

void PushRing::Write(const unsigned char *bytes, size_t frames) noexcept {
  // Counted before any drop, so Written includes frames that never reach a reader.
  written.fetch_add(frames, std::memory_order_relaxed);
  if (frames > capacity) {
    // Only the newest `capacity` frames can be kept; the rest counts as dropped at once.
    size_t skip = frames - capacity;
    dropped.fetch_add(skip, std::memory_order_relaxed);
    bytes += skip * words_per_frame * 4;
    frames = capacity;
  }
  // A relaxed load is enough here because only the single writer stores write_position.
  uint64_t w = write_position.load(std::memory_order_relaxed);
  uint64_t r = read_position.load(std::memory_order_acquire);
  // Make room by moving the read position past the oldest frames. A reader that claims the
  // same frames at the same time loses its compare-exchange and reads again.
  while (w - r + frames > capacity) {
    // With capacity 100, w 180, r 100 and 30 frames, wanted is 110 and 10 frames are dropped; if
    // the exchange fails, r is reloaded and a reader that freed enough room ends the loop with
    // nothing dropped.
    uint64_t wanted = w + frames - capacity;
    if (read_position.compare_exchange_weak(r, wanted, std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
      dropped.fetch_add(wanted - r, std::memory_order_relaxed);
      break;
    }
  }
  // The frames are stored before the release store of write_position, so a reader that acquires
  // the new position sees them.
  StoreFrames(w, bytes, frames);
  write_position.store(w + frames, std::memory_order_release);
}

size_t PushRing::Read(unsigned char *dst, size_t frames) noexcept {
  uint64_t r = read_position.load(std::memory_order_acquire);
  for (;;) {
    uint64_t w = write_position.load(std::memory_order_acquire);
    // wanted never exceeds w, so r never passes w and the difference is the queued count; an empty
    // ring or a request for 0 frames returns 0 without touching dst.
    size_t count = static_cast<size_t>(std::min<uint64_t>(w - r, frames));
    if (count == 0) return 0;
    LoadFrames(r, dst, count);
    // Valid only if the writer did not drop (and overwrite) these frames meanwhile.
    if (read_position.compare_exchange_strong(r, r + count, std::memory_order_acq_rel,
                                              std::memory_order_acquire))
      return count;
  }
}

size_t PushRing::Queued() const noexcept {
  uint64_t r = read_position.load(std::memory_order_acquire);
  uint64_t w = write_position.load(std::memory_order_acquire);
  return w > r ? static_cast<size_t>(w - r) : 0;
}

PushStream::PushStream(DWORD _rate, SampleFormat _format)
    : Source(_rate, _format), ring(size_t{_rate} * PUSH_STREAM_SECONDS, BytesPerFrame(_format) / 4) {}

DWORD PushStream::Put(const void *buffer, DWORD length) noexcept {
  // The top bit of length is the end flag; the other bits are the byte count.
  bool end = (length & BASS_STREAMPROC_END) != 0;
  size_t bytes_left = length & ~BASS_STREAMPROC_END;
  auto bytes = static_cast<const unsigned char *>(buffer);
  size_t frame = BytesPerFrame(Format());
  // A null buffer queues nothing but still lets the end flag take effect.
  if (bytes == nullptr) bytes_left = 0;
  // A frame left over from the previous call is finished first: with 8-byte frames, 3 bytes
  // carried and 14 given, 5 bytes complete the carried frame, 1 whole frame follows and 1 byte is
  // carried to the next call.
  if (carry_length > 0 && bytes_left > 0) {
    size_t take = std::min(frame - carry_length, bytes_left);
    std::memcpy(carry + carry_length, bytes, take);
    carry_length += take;
    bytes += take;
    bytes_left -= take;
    if (carry_length == frame) {
      ring.Write(carry, 1);
      carry_length = 0;
    }
  }
  size_t frames = bytes_left / frame;
  if (frames > 0) ring.Write(bytes, frames);
  bytes += frames * frame;
  bytes_left -= frames * frame;
  if (bytes_left > 0) {
    std::memcpy(carry, bytes, bytes_left);
    carry_length = bytes_left;
  }
  if (end) end_marked.store(true, std::memory_order_release);
  // Counts only bytes in the ring, not the carry, and caps the result so it stays below the -1
  // error value.
  return static_cast<DWORD>(std::min<size_t>(ring.Queued() * frame, 0x7FFFFFFF));
}

size_t PushStream::ReadFrames(void *dst, size_t frames) noexcept {
  return ring.Read(static_cast<unsigned char *>(dst), frames);
}

bool PushStream::Ended() const noexcept {
  // Bytes still waiting in carry do not count, so a partial last frame never delays the end.
  return end_marked.load(std::memory_order_acquire) && ring.Queued() == 0;
}

uint64_t PushStreamDroppedFrames(HSTREAM handle) noexcept {
  auto stream = LookupObject<PushStream>(handle);
  return stream ? stream->Dropped() : 0;
}

uint64_t PushStreamWrittenFrames(HSTREAM handle) noexcept {
  auto stream = LookupObject<PushStream>(handle);
  return stream ? stream->Written() : 0;
}

HSTREAM BASS_StreamCreate(DWORD freq, DWORD chans, DWORD flags, STREAMPROC *proc, void *) {
  try {
    // Only decode-only push streams of stereo frames are made; other streams have no use here.
    if (proc != STREAMPROC_PUSH) return Fail(BASS_ERROR_ILLPARAM);
    if (chans != 2) return Fail(BASS_ERROR_FORMAT);
    if ((flags & BASS_STREAM_DECODE) == 0) return Fail(BASS_ERROR_ILLPARAM);
    if (freq < 1 || freq > 384000) return Fail(BASS_ERROR_FREQ);
    // Without BASS_SAMPLE_FLOAT the samples are 16-bit integers.
    SampleFormat format = (flags & BASS_SAMPLE_FLOAT) ? SampleFormat::Float : SampleFormat::Int16;
    return Succeed(RegisterObject(std::make_shared<PushStream>(freq, format)));
  } catch (...) {
    return FailWithCurrentException();
  }
}

DWORD BASS_StreamPutData(HSTREAM handle, const void *buffer, DWORD length) {
  auto stream = LookupObject<PushStream>(handle);
  // The lookup is typed, so a registered handle of another type fails here as well.
  if (!stream) {
    SetError(BASS_ERROR_HANDLE);
    return static_cast<DWORD>(-1);
  }
  return Succeed(stream->Put(buffer, length));
}
