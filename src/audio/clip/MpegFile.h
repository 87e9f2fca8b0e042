#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "audio/clip/MpegAudio.h"

// An MP3 or MP2 file read frame by frame, in order, through a buffer of fixed size: an ID3v2
// tag at its start is skipped and a Xing/Info frame (or lame's placeholder of a file still
// being written) is read as the tag, not as audio. Only what was on disk when the file was
// opened is read. The frames end at the end of the file, at a frame cut short, or at bytes
// that are not a frame of the first frame's format.
class MpegFile {
 public:
  // Opens path and reads its first audio frame's header. Throws ClipError when the file
  // cannot be read or holds no MPEG audio frame at its start.
  explicit MpegFile(const std::string &path);
  ~MpegFile();
  MpegFile(const MpegFile &) = delete;
  MpegFile &operator=(const MpegFile &) = delete;

  // The first audio frame's header: the file's format.
  const MpegHeader &Format() const noexcept { return format; }
  const MpegTag &Tag() const noexcept { return tag; }
  // Decoded samples (as FFmpeg's decoders give them, frame after frame) that come before the
  // first sample of the recorded audio: the encoder's delay plus the decoder's.
  int Skip() const noexcept { return skip; }

  // Reads the next audio frame (header and bytes); false at the end of the frames.
  bool Next(std::string &frame, MpegHeader &header);
  // Index of the frame the next Next() reads (0: the first audio frame).
  int64_t Index() const noexcept { return index; }
  // Skips ahead to frame `target`; false when the file ends before it.
  bool SkipTo(int64_t target);
  // Counts the audio frames from the current one to the end and goes back to the first.
  int64_t CountFrames();
  // Back to the first audio frame.
  void Rewind();

 private:
  // Makes at least `need` bytes available at `pos` unless the file ends first.
  bool Fill(size_t need);
  bool Peek(MpegHeader &header);

  int fd = -1;
  std::string path;
  uint64_t size = 0;       // bytes on disk when opened
  uint64_t first = 0;      // offset of the first audio frame
  uint64_t buffer_at = 0;  // file offset of buffer[0]
  std::vector<uint8_t> buffer;
  size_t pos = 0, length = 0;
  MpegHeader format;
  MpegTag tag;
  int skip = 0;
  int64_t index = 0;
};
