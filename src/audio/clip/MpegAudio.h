#pragma once
// MPEG audio frames (Layer II and Layer III) as a clip needs them: headers, sizes, the
// Layer III bit reservoir, and the Xing/LAME tag frame that tells a decoder how many samples
// of priming and padding to drop. Pure functions on bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One frame header.
struct MpegHeader {
  int version = 1;        // 1: MPEG-1, 2: MPEG-2, 25: MPEG-2.5
  int layer = 3;          // 1, 2 or 3
  bool crc = false;       // a 16-bit CRC follows the header
  int bitrate_index = 0;  // 1 to 14 (0, free format, is not accepted)
  int rate = 44100;       // samples per second
  bool padding = false;
  int channel_mode = 0;    // 0 stereo, 1 joint stereo, 2 dual channel, 3 mono
  int bitrate = 0;         // kbit/s
  size_t frame_bytes = 0;  // the whole frame, header included
  int samples = 1152;      // samples per channel in the frame

  int Channels() const noexcept { return channel_mode == 3 ? 1 : 2; }
  // Layer III: bytes of side information after the header (and CRC).
  size_t SideInfoBytes() const noexcept;
  // Layer III: bytes of the frame that carry main data (after header, CRC and side information).
  size_t MainDataBytes() const noexcept;
};

// Parses the four header bytes at p; nothing for bytes that are not a usable header
// (no sync, reserved fields, free format).
std::optional<MpegHeader> ParseMpegHeader(const uint8_t *p) noexcept;

// The size of a frame with these properties (no padding); 0 when the bit rate does not
// exist for that version and layer.
size_t MpegFrameBytes(int version, int layer, int bitrate_index, int rate, bool padding) noexcept;
// The bit-rate index of kbit/s for that version and layer; 0 when there is none.
int MpegBitrateIndex(int version, int layer, int kbps) noexcept;
// kbit/s of a bit-rate index; 0 for index 0 and 15.
int MpegBitrate(int version, int layer, int index) noexcept;

// Layer III: where the frame's main data begins, in bytes back from the start of its own
// main-data area (the bit reservoir it borrows from earlier frames).
int MainDataBegin(const uint8_t *frame, const MpegHeader &h) noexcept;
// Layer III: bytes of main data the frame uses (its part2_3_length bits, rounded up).
size_t MainDataUsed(const uint8_t *frame, const MpegHeader &h) noexcept;

// What a Xing/Info frame (the first frame of an MP3 file) says.
struct MpegTag {
  bool lame_placeholder = false;  // lame's empty first frame of a file still being written
  int64_t frames = -1;            // audio frames in the file, -1 when not given
  int delay = -1;                 // encoder delay in samples (LAME extension), -1 when not given
  int padding = -1;               // samples of padding at the end (LAME extension)
};

// Tells whether a frame is a tag frame rather than audio, and what it says.
std::optional<MpegTag> ParseMpegTag(const uint8_t *frame, const MpegHeader &h) noexcept;

// An Info frame (for a constant bit rate; "Xing" otherwise) in the format of h, giving the
// number of audio frames that follow and the LAME extension's delay and padding (each
// 0 to 4095), with the tag's CRC. Decoders that read it drop delay + 529 samples at the start
// and stop padding - 529 samples before the end.
std::string BuildMpegTag(const MpegHeader &h, int64_t frames, int delay, int padding, bool constant);

// Rewrites Layer III frames made without bit reservoir (each holding its own main data, no
// CRC) so that the main-data area of the last one ends with `reservoir`: the bytes the frame
// after them borrows. The frames take the highest bit rate of their format and their main
// data is packed towards the first, so that the room left over comes together at the end.
// False (frames unchanged) when even so there is no room.
bool PlaceReservoir(std::vector<std::string> &frames, const std::string &reservoir);
