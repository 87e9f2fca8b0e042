#pragma once
// The WMA encoder (BASS_WMA_*): libavcodec's WMA version 2 encoder writing an ASF file. Its
// input is what the mixer delivers, 2-channel interleaved blocks (float or 16-bit as
// opened); a 1-channel encoder takes their average. BASS_WMA_EncodeWrite only queues the
// block (it runs inside the mixer's read); the encoder's writer thread encodes and writes the
// file, and after BASS_WMA_EncodeClose finishes it (the last frame, the trailer) in the
// background.

#include <string>
#include <vector>

#include "audio/FfmpegHandles.h"
#include "audio/QueuedEncoder.h"

class WmaEncoder : public QueuedEncoder {
 public:
  // Opens the encoder, creates the file, writes its header and starts the writer thread.
  // flags: BASS_SAMPLE_FLOAT for float input, else 16-bit. Throws AudioError:
  // BASS_ERROR_CODEC when the encoder refuses the rate, channels or bit rate,
  // BASS_ERROR_CREATE when the file cannot be created or its header written.
  WmaEncoder(DWORD rate, DWORD _channels, DWORD flags, DWORD bitrate, const std::string &_path);
  // Ends the writer thread at once and closes the file as it stands.
  ~WmaEncoder() override;
  // Queues a block of length bytes (whole frames; a part of a frame at the end is dropped).
  // Never blocks, never allocates; a full queue marks the encoder failed.
  void Write(const void *buffer, DWORD length) noexcept;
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
  FfmpegOutput format;
  FfmpegCodec codec;
  FfmpegFrame frame;
  FfmpegPacket packet;
  int filled = 0;       // samples in `frame`; writer thread only
  int64_t samples = 0;  // samples sent to the encoder so far; writer thread only
  mutable std::mutex error_mutex;
  std::string write_error;  // why writing failed; guarded by error_mutex
};
