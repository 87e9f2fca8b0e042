#pragma once
// The WMA encoder (BASS_WMA_*): libavcodec's WMA version 2 encoder writing an ASF file. Its
// input is what the mixer delivers, 2-channel interleaved blocks (float or 16-bit as
// opened); a 1-channel encoder takes their average. BASS_WMA_EncodeWrite only queues the
// block (it runs inside the mixer's read); the encoder's writer thread encodes and writes the
// file, and after BASS_WMA_EncodeClose finishes it (the last frame, the trailer) in the
// background.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/FfmpegHandles.h"
#include "audio/QueuedEncoder.h"

class WmaEncoder : public QueuedEncoder {
 public:
  // Opens the encoder, creates the file, writes its header and starts the writer thread.
  // flags: BASS_SAMPLE_FLOAT for float input, else 16-bit. Throws AudioError:
  // BASS_ERROR_CODEC when the encoder refuses the rate, channels or bit rate,
  // BASS_ERROR_CREATE when the file cannot be created or its header written. The queue has
  // room for `preload_frames` more, for audio given before the start (PreparedEncoder::Preload).
  WmaEncoder(DWORD rate, DWORD _channels, DWORD flags, DWORD bitrate, const std::string &_path,
             size_t preload_frames = 0);
  // Ends the writer thread at once and closes the file as it stands.
  ~WmaEncoder() override;
  // Queues a block of length bytes (whole frames; a part of a frame at the end is dropped).
  // Never blocks, never allocates; a full queue marks the encoder failed.
  void Write(const void *buffer, DWORD length) noexcept;
  // Queues float stereo frames, converted to the encoder's input (at most Mixer::CHUNK_FRAMES
  // at a time). Never blocks, never allocates.
  void Feed(const float *stereo, size_t frames) noexcept;
  std::string FailureText() const override;

  // The bit rates (bit/s) the encoder takes for a rate and channel count, ascending.
  static std::vector<DWORD> Rates(DWORD rate, DWORD channels);

 private:
  void WriterThread() noexcept override;
  // Encodes bytes of input (whole frames) into the file. Throws AudioError.
  void Encode(const unsigned char *bytes, size_t length);
  void EncodeFrame(bool flush);
  // The last frame (completed with silence), the encoder's delay and the trailer. Throws.
  void Finish();

  std::string path;
  DWORD channels;
  bool float_input;
  size_t frame_bytes;
  // What reached the disk when a write fails: after each encoder frame the file's position
  // and the input taken so far are marked; the last mark that the file's written bytes cover,
  // less what the muxer's packet may hold (packet_hold_bytes), is in the file. Writer thread.
  struct FileMark {
    int64_t position;
    uint64_t taken;
  };
  static constexpr size_t MAX_MARKS = 4096;
  std::vector<FileMark> marks;
  size_t first_mark = 0;
  size_t mark_count = 0;
  uint64_t packet_hold_bytes = 0;
  void Mark() noexcept;
  // Input bytes whose encoded form the file's written bytes hold (by the marks).
  uint64_t OnDisk() const noexcept;
  std::unique_ptr<int16_t[]> scratch;  // Feed's 16-bit conversion
  FfmpegOutput format;
  FfmpegCodec codec;
  FfmpegFrame frame;
  FfmpegPacket packet;
  int filled = 0;       // samples in `frame`; writer thread only
  int64_t samples = 0;  // samples sent to the encoder so far; writer thread only
  mutable std::mutex error_mutex;
  std::string write_error;  // why writing failed; guarded by error_mutex
};
