#pragma once
// The WMA encoder (BASS_WMA_*): libavcodec's WMA version 2 encoder writing an ASF file.
// Its input is what the mixer delivers, 2-channel interleaved blocks (float or 16-bit as
// opened); a 1-channel encoder takes their average.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/Engine.h"

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;

class WmaEncoder : public EngineObject {
 public:
  // Opens the encoder and creates the file. Throws AudioError: BASS_ERROR_CODEC when the
  // encoder refuses the rate, channels or bit rate, BASS_ERROR_CREATE when the file cannot be
  // created.
  WmaEncoder(DWORD rate, DWORD _channels, bool _float_input, DWORD bitrate, const std::string &path);
  ~WmaEncoder() override;
  // Encodes a block of `length` bytes. Throws AudioError (BASS_ERROR_ENDED once closed,
  // BASS_ERROR_CREATE when writing the file fails).
  void Write(const void *buffer, DWORD length);
  // Encodes what is left, finishes and closes the file. Never throws; once only.
  void Close() noexcept override;

  // The bit rates (bit/s) the encoder takes for a rate and channel count, ascending.
  static std::vector<DWORD> Rates(DWORD rate, DWORD channels);

 private:
  void EncodeFrame(bool flush);
  std::mutex mutex;
  DWORD channels;
  bool float_input;
  AVCodecContext *codec = nullptr;
  AVFormatContext *format = nullptr;
  AVFrame *frame = nullptr;
  AVPacket *packet = nullptr;
  int filled = 0;       // samples in `frame`
  int64_t samples = 0;  // samples sent to the encoder so far
  bool closed = false;
  bool header_written = false;
};

// Closes every WMA file still open (EngineShutdown).
void CloseAllWmaEncoders() noexcept;
