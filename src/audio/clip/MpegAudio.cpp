/*
 * Reads and writes MPEG audio frames as raw bytes. ParseMpegHeader turns four header bytes into an
 * MpegHeader, whose size helpers (SideInfoBytes, MainDataBytes, MpegFrameBytes) the other
 * functions use to find the side information and the tag inside a frame. ParseMpegTag and
 * BuildMpegTag read and write the Xing/Info tag and its LAME extension at TagOffset, so both use
 * the same layout. PlaceReservoir reads each frame's main_data_begin and part2_3_length values,
 * repacks all main data into one stream and writes new headers and pointers. Nothing is kept
 * between calls.
 */
#include "audio/clip/MpegAudio.h"

#include <algorithm>
#include <cstring>

namespace {

// kbit/s by [MPEG-1 or not][layer - 1][index].
constexpr int BITRATES[2][3][16] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}}};

// Indexed by the header's two rate bits; MPEG-2 halves and MPEG-2.5 quarters these, so index 0
// with version 25 gives 11025 Hz.
constexpr int RATES[3] = {44100, 48000, 32000};

// Reads big-endian bit fields.
class BitReader {
 public:
  BitReader(const uint8_t *_data, size_t _bit) : data(_data), bit(_bit) {}
  // Takes bits starting at `bit`, most significant first, and moves past them; count must fit an
  // unsigned, and the caller must make sure data holds every byte reached.
  unsigned Read(int count) noexcept {
    unsigned value = 0;
    for (int i = 0; i < count; i++, bit++) value = (value << 1) | ((data[bit / 8] >> (7 - bit % 8)) & 1);
    return value;
  }
  void Skip(size_t count) noexcept { bit += count; }

 private:
  const uint8_t *data;
  size_t bit;
};

// CRC-16 as the LAME tag uses it (polynomial 0x8005, bits reflected, start 0).
uint16_t TagCrc(const uint8_t *data, size_t length) noexcept {
  uint16_t crc = 0;
  for (size_t i = 0; i < length; i++) {
    crc ^= data[i];
    for (int b = 0; b < 8; b++) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

void PutBe32(uint8_t *p, uint32_t v) noexcept {
  p[0] = static_cast<uint8_t>(v >> 24), p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8), p[3] = static_cast<uint8_t>(v);
}

uint32_t GetBe32(const uint8_t *p) noexcept {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The tag sits right after header, CRC and side information: MPEG-1 stereo without CRC puts it at
// 4 + 32 = 36.
size_t TagOffset(const MpegHeader &h) noexcept { return 4 + (h.crc ? 2 : 0) + h.SideInfoBytes(); }

}  // namespace

size_t MpegHeader::SideInfoBytes() const noexcept {
  if (layer != 3) return 0;
  if (version == 1) return channel_mode == 3 ? 17 : 32;
  return channel_mode == 3 ? 9 : 17;
}

size_t MpegHeader::MainDataBytes() const noexcept {
  size_t fixed = 4 + (crc ? 2 : 0) + SideInfoBytes();
  // Returns 0 instead of wrapping round when the frame is smaller than its fixed part.
  return frame_bytes > fixed ? frame_bytes - fixed : 0;
}

int MpegBitrate(int version, int layer, int index) noexcept {
  if (layer < 1 || layer > 3 || index < 0 || index > 15) return 0;
  return BITRATES[version == 1 ? 0 : 1][layer - 1][index];
}

int MpegBitrateIndex(int version, int layer, int kbps) noexcept {
  // Only indexes 1 to 14 are searched, so free format and index 15 are never returned.
  for (int i = 1; i < 15; i++)
    if (MpegBitrate(version, layer, i) == kbps) return i;
  return 0;
}

size_t MpegFrameBytes(int version, int layer, int bitrate_index, int rate, bool padding) noexcept {
  int kbps = MpegBitrate(version, layer, bitrate_index);
  if (kbps == 0 || rate <= 0) return 0;
  long bps = kbps * 1000L;
  if (layer == 1) return static_cast<size_t>((12 * bps / rate + (padding ? 1 : 0)) * 4);
  long factor = (layer == 3 && version != 1) ? 72 : 144;
  // MPEG-1 Layer III at 128 kbit/s and 44100 Hz: 144 * 128000 / 44100 = 417 after truncation, 418
  // with padding; MPEG-2 and 2.5 Layer III use 72 because their frames hold half as many samples.
  return static_cast<size_t>(factor * bps / rate + (padding ? 1 : 0));
}

std::optional<MpegHeader> ParseMpegHeader(const uint8_t *p) noexcept {
  if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return std::nullopt;
  MpegHeader h;
  // Version bits value 1 is reserved and rejected.
  switch ((p[1] >> 3) & 3) {
    case 0:
      h.version = 25;
      break;
    case 2:
      h.version = 2;
      break;
    case 3:
      h.version = 1;
      break;
    default:
      return std::nullopt;
  }
  int layer_bits = (p[1] >> 1) & 3;
  if (layer_bits == 0) return std::nullopt;
  // Layer bits are stored inverted: 3 means Layer I.
  h.layer = 4 - layer_bits;
  // A clear protection bit means a CRC follows.
  h.crc = (p[1] & 1) == 0;
  h.bitrate_index = p[2] >> 4;
  int rate_index = (p[2] >> 2) & 3;
  if (h.bitrate_index == 0 || h.bitrate_index == 15 || rate_index == 3) return std::nullopt;
  h.rate = RATES[rate_index] / (h.version == 1 ? 1 : h.version == 2 ? 2 : 4);
  h.padding = (p[2] >> 1) & 1;
  h.channel_mode = p[3] >> 6;
  h.bitrate = MpegBitrate(h.version, h.layer, h.bitrate_index);
  h.frame_bytes = MpegFrameBytes(h.version, h.layer, h.bitrate_index, h.rate, h.padding);
  h.samples = h.layer == 1 ? 384 : (h.layer == 3 && h.version != 1) ? 576 : 1152;
  // Layer II has no bit rates for some channel modes; such frames do not occur in practice.
  if (h.frame_bytes < 4 + (h.crc ? 2 : 0) + h.SideInfoBytes()) return std::nullopt;
  return h;
}

int MainDataBegin(const uint8_t *frame, const MpegHeader &h) noexcept {
  // main_data_begin is the first field of the side information: 9 bits in MPEG-1, 8 otherwise.
  BitReader bits(frame + 4 + (h.crc ? 2 : 0), 0);
  return static_cast<int>(bits.Read(h.version == 1 ? 9 : 8));
}

size_t MainDataUsed(const uint8_t *frame, const MpegHeader &h) noexcept {
  const int channels = h.Channels();
  BitReader bits(frame + 4 + (h.crc ? 2 : 0), 0);
  int granules;
  size_t per_channel;  // bits of one granule and channel after part2_3_length
  if (h.version == 1) {
    // Skips main_data_begin, the private bits and, for MPEG-1, 4 scfsi bits per channel, so the
    // reader lands on the first part2_3_length.
    bits.Skip(9 + (channels == 1 ? 5 : 3) + 4 * static_cast<size_t>(channels));
    granules = 2;
    per_channel = 59 - 12;
  } else {
    bits.Skip(8 + (channels == 1 ? 1 : 2));
    granules = 1;
    per_channel = 63 - 12;
  }
  size_t total = 0;
  for (int g = 0; g < granules; g++)
    for (int c = 0; c < channels; c++) {
      total += bits.Read(12);
      bits.Skip(per_channel);
    }
  // Bits round up to whole bytes: 4001 bits give 501.
  return (total + 7) / 8;
}

std::optional<MpegTag> ParseMpegTag(const uint8_t *frame, const MpegHeader &h) noexcept {
  if (h.layer != 3) return std::nullopt;
  const size_t at = TagOffset(h);
  // The 4-byte ID and 4-byte flags must fit inside the frame.
  if (h.frame_bytes < at + 8) return std::nullopt;
  const uint8_t *tag = frame + at;
  MpegTag result;
  if (std::memcmp(tag, "Xing", 4) != 0 && std::memcmp(tag, "Info", 4) != 0) {
    // lame writes a frame of zeros first and fills it in when the file ends.
    for (size_t i = 4; i < h.frame_bytes; i++)
      if (frame[i] != 0) return std::nullopt;
    result.lame_placeholder = true;
    return result;
  }
  uint32_t flags = GetBe32(tag + 4);
  size_t pos = at + 8;
  // True when a field of `bytes` starting at pos still fits in the frame; without room for the
  // frame count, frames stays -1.
  auto field = [&](size_t bytes) { return pos + bytes <= h.frame_bytes; };
  if (flags & 1) {
    if (!field(4)) return result;
    result.frames = GetBe32(frame + pos);
    pos += 4;
  }
  if (flags & 2) pos += 4;
  if (flags & 4) pos += 100;
  if (flags & 8) pos += 4;
  // The LAME extension: 9 bytes of version, 12 bytes of settings, then delay and padding.
  if (field(24) && frame[pos] != 0) {
    const uint8_t *d = frame + pos + 21;
    result.delay = (d[0] << 4) | (d[1] >> 4);
    result.padding = ((d[1] & 0x0F) << 8) | d[2];
  }
  return result;
}

std::string BuildMpegTag(const MpegHeader &h, int64_t frames, int delay, int padding, bool constant) {
  // The format of h without padding and CRC.
  MpegHeader plain = h;
  plain.crc = false;
  plain.padding = false;
  plain.frame_bytes = MpegFrameBytes(h.version, h.layer, h.bitrate_index, h.rate, false);
  // The tag needs 48 bytes after the side information; a very low bit rate has no room.
  while (plain.frame_bytes < TagOffset(plain) + 48 && plain.bitrate_index < 14)
    plain.frame_bytes = MpegFrameBytes(h.version, h.layer, ++plain.bitrate_index, h.rate, false);
  std::string frame(plain.frame_bytes, '\0');
  auto *p = reinterpret_cast<uint8_t *>(frame.data());
  // Finds the rate bits by matching the scaled table entry; stays 0 when none matches.
  int rate_index = 0;
  for (int i = 0; i < 3; i++)
    if (RATES[i] / (h.version == 1 ? 1 : h.version == 2 ? 2 : 4) == h.rate) rate_index = i;
  p[0] = 0xFF;
  // The lowest bit set says no CRC, matching plain.crc.
  p[1] = static_cast<uint8_t>(0xE0 |
                              (h.version == 1   ? 3
                               : h.version == 2 ? 2
                                                : 0)
                                  << 3 |
                              (4 - h.layer) << 1 | 1);
  p[2] = static_cast<uint8_t>(plain.bitrate_index << 4 | rate_index << 2);
  p[3] = static_cast<uint8_t>(h.channel_mode << 6);
  size_t at = TagOffset(plain);
  std::memcpy(p + at, constant ? "Info" : "Xing", 4);
  // With only the frame-count flag set, the LAME block follows at at + 12.
  PutBe32(p + at + 4, 1);  // only the frame count
  PutBe32(p + at + 8, static_cast<uint32_t>(frames));
  uint8_t *lame = p + at + 12;
  // The frames of a clip come from LAME (the recorder's files and the re-encoded ends); the
  // version string is what makes decoders read the delay and padding below.
  std::memcpy(lame, "LAME3.100", 9);
  lame[9] = constant ? 1 : 4;  // revision 0, CBR or VBR
  lame[20] = static_cast<uint8_t>(h.bitrate > 255 ? 255 : h.bitrate);
  // Writes the same 12-bit layout that ParseMpegTag reads back.
  lame[21] = static_cast<uint8_t>(delay >> 4);
  lame[22] = static_cast<uint8_t>((delay & 0x0F) << 4 | (padding >> 8));
  lame[23] = static_cast<uint8_t>(padding & 0xFF);
  // Music length and CRC stay 0 (unknown while the clip is streamed); the tag's own CRC
  // covers everything before it.
  size_t crc_at = at + 12 + 34;
  uint16_t crc = TagCrc(p, crc_at);
  p[crc_at] = static_cast<uint8_t>(crc >> 8);
  p[crc_at + 1] = static_cast<uint8_t>(crc & 0xFF);
  return frame;
}

bool PlaceReservoir(std::vector<std::string> &frames, const std::string &reservoir) {
  constexpr size_t MAX_BEGIN = 511;  // the farthest back main_data_begin reaches (MPEG-1)
  // fixed: header and side information bytes; used: main data bytes; start: where the frame's own
  // main-data area begins in the shared stream; area: that area's size; at: where its main data is
  // placed.
  struct Packed {
    MpegHeader h;
    size_t fixed = 0, used = 0, start = 0, area = 0, at = 0;
  };
  std::vector<Packed> packed;
  size_t total = 0, end = 0;
  for (const std::string &frame : frames) {
    auto *p = reinterpret_cast<const uint8_t *>(frame.data());
    std::optional<MpegHeader> h = ParseMpegHeader(p);
    // One frame that does not qualify leaves every frame unchanged.
    if (!h || h->layer != 3 || h->version != 1 || h->crc || frame.size() < h->frame_bytes ||
        MainDataBegin(p, *h) != 0)
      return false;
    Packed k;
    k.h = *h;
    k.fixed = 4 + h->SideInfoBytes();
    k.used = MainDataUsed(p, *h);
    k.start = total;
    // Area at index 14 without padding: at 44100 Hz, 1044 - 36 = 1008 bytes.
    k.area = MpegFrameBytes(1, 3, 14, h->rate, false) - k.fixed;
    if (k.used > h->MainDataBytes()) return false;
    // Each frame's data follows the one before it, as far back as its pointer reaches.
    k.at = std::max(end, k.start > MAX_BEGIN ? k.start - MAX_BEGIN : size_t{0});
    // Data that would have to start after its own area cannot be pointed at, since main_data_begin
    // only reaches back.
    if (k.at > k.start) return false;
    end = k.at + k.used;
    total += k.area;
    packed.push_back(k);
  }
  // The bytes after the last frame's data must hold the whole reservoir, which goes at the very
  // end of the stream.
  if (packed.empty() || total - end < reservoir.size()) return false;
  // Zero-filled so gaps between packed data stay zeros.
  std::string stream(total, '\0');
  for (size_t i = 0; i < packed.size(); i++)
    stream.replace(packed[i].at, packed[i].used, frames[i], packed[i].fixed, packed[i].used);
  stream.replace(total - reservoir.size(), reservoir.size(), reservoir);
  for (size_t i = 0; i < packed.size(); i++) {
    const Packed &k = packed[i];
    std::string frame = frames[i].substr(0, k.fixed);
    // Sets index 14 and clears the padding bit, keeping the rate bits and the private bit.
    frame[2] = static_cast<char>((14 << 4) | (frame[2] & 0x0C) | (frame[2] & 0x01));
    // main_data_begin: the first nine bits of the side information.
    const size_t begin = k.start - k.at;
    // begin is at most 511, so its high 8 bits fill byte 4 and its low bit the top of byte 5.
    frame[4] = static_cast<char>(begin >> 1);
    frame[5] = static_cast<char>(((begin & 1) << 7) | (frame[5] & 0x7F));
    // Each frame takes back its own slice of the stream, so its length matches the index-14 frame
    // size.
    frame += stream.substr(k.start, k.area);
    frames[i] = std::move(frame);
  }
  return true;
}
