#pragma once
// FFmpeg's codecs as a clip uses them: a decoder of single MPEG frames, an encoder that
// makes MPEG frames of a clip's format, and a decoder of any other recording file.

#include <cstdint>
#include <deque>
#include <string>

#include "audio/clip/ClipSources.h"
#include "audio/ffmpeg/FfmpegInput.h"

struct ClipFormat;

// Decodes MP3 or MP2 frames, one at a time, to planar float.
class FrameDecoder {
 public:
  // Throws ClipError.
  explicit FrameDecoder(int layer);
  // Decodes one frame and appends its samples to out (converted to out's channels). A frame
  // the decoder rejects gives `samples` of silence, so that the time line holds. Throws
  // ClipError.
  void Decode(const std::string &frame, int samples, PcmQueue &out);

 private:
  FfmpegCodec codec;
  FfmpegPacket packet;
  FfmpegFrame frame;
};

// Encodes planar float into MP3 (LAME, without bit reservoir, so that every frame can stand
// next to a copied one) or MP2 frames of a clip's format: one frame per packet.
class FrameEncoder {
 public:
  // Throws ClipError.
  explicit FrameEncoder(const ClipFormat &format);
  // Decoded samples that come before the first sample given to the encoder.
  int Delay() const noexcept { return delay; }
  int FrameSamples() const noexcept { return frame_samples; }
  // Encodes the first FrameSamples() samples of in (fewer only for the last call before
  // Flush) and drops them from in; finished frames go to out. Throws ClipError.
  void Encode(PcmQueue &in, std::deque<std::string> &out);
  // Ends the stream: the frames still held go to out. Throws ClipError.
  void Flush(std::deque<std::string> &out);

 private:
  void Drain(std::deque<std::string> &out);
  FfmpegCodec codec;
  FfmpegPacket packet;
  FfmpegFrame frame;
  int delay = 0;
  int frame_samples = 1152;
  int channels = 2;
};

// Decodes a recording of any format FFmpeg reads, from a sample on, to planar float at its
// own rate (one or two channels).
class FileDecoder {
 public:
  // Opens path and its decoder. Throws ClipError.
  explicit FileDecoder(const std::string &path);
  int Rate() const noexcept { return rate; }
  int Channels() const noexcept { return channels; }
  // Samples of audio the file holds (from its container's length), -1 when unknown.
  int64_t Samples() const noexcept { return samples; }
  // Positions the decoder so that the next Decode() starts at sample `first`.
  void Start(int64_t first);
  // Appends the next decoded samples to out; false at the end of the file. Throws ClipError.
  bool Decode(PcmQueue &out);

 private:
  // Appends the part of the decoded frame from `first` on.
  void Convert(PcmQueue &out);
  std::string path;
  FfmpegFormat container;
  FfmpegCodec codec;
  FfmpegPacket packet;
  FfmpegFrame frame;
  int stream = -1;
  int rate = 0;
  int channels = 0;
  int64_t samples = -1;
  int64_t position = -1;  // file sample of the next decoded sample, -1 until the first frame
  int64_t first = 0;
  bool draining = false;
};
