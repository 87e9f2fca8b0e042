/*
 * Separates audio from metadata in an ICY body; the state persists across Feed calls, so chunks
 * may split anywhere, even between a length byte and its block.
 */
#include "audio/ffmpeg/IcyReader.h"

#include <algorithm>
#include <cstring>

void IcyReader::Feed(const uint8_t *data, size_t size, std::string &audio, std::vector<std::string> &blocks) {
  if (interval == 0) {
    audio.append(reinterpret_cast<const char *>(data), size);
    return;
  }
  while (size > 0) {
    // E.g. interval 8192 and length byte 2: 8192 audio bytes, then 32 block bytes, then 8192 audio
    // bytes again.
    if (!in_block && audio_left > 0) {
      size_t n = std::min(size, audio_left);
      audio.append(reinterpret_cast<const char *>(data), n);
      data += n;
      size -= n;
      audio_left -= n;
    } else if (!in_block) {
      // The length byte.
      block_left = static_cast<size_t>(*data) * 16;
      data++;
      size--;
      if (block_left == 0) {
        audio_left = interval;
      } else {
        in_block = true;
        block.clear();
      }
    } else {
      size_t n = std::min(size, block_left);
      block.append(reinterpret_cast<const char *>(data), n);
      data += n;
      size -= n;
      block_left -= n;
      if (block_left == 0) {
        // The padding zeros are cut off here; a block with no zero byte is kept whole.
        size_t zero = block.find('\0');
        blocks.push_back(block.substr(0, zero));
        in_block = false;
        audio_left = interval;
      }
    }
  }
}
