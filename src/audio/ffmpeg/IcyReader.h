#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Splits the body of an ICY stream ("icy-metaint: N") into audio and metadata: N audio
// bytes, one length byte L, L x 16 bytes of metadata, N audio bytes, and so on. A block of
// length 0 means "no metadata here" and yields nothing.
class IcyReader {
 public:
  // The longest metadata block: 255 x 16 bytes.
  static constexpr size_t MAX_BLOCK = 255 * 16;

  // metaint 0: the stream carries no metadata, every byte is audio.
  explicit IcyReader(size_t metaint) noexcept : interval(metaint), audio_left(metaint) {}

  // Takes the next bytes of the body. Audio bytes are appended to `audio`; each completed
  // metadata block is appended to `blocks` as its text: the bytes as sent up to the first
  // zero byte (the padding), without any other change.
  void Feed(const uint8_t *data, size_t size, std::string &audio, std::vector<std::string> &blocks);

 private:
  size_t interval;
  size_t audio_left;
  bool in_block = false;
  size_t block_left = 0;
  std::string block;
};
