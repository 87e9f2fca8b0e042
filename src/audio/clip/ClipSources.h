#pragma once
// The audio of a clip as samples: each piece of a recording decoded exactly from its first
// sample to its last, converted to the clip's rate and channels, and the pieces one after
// the other on the clip's own time line.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/clip/MpegAudio.h"

// A piece of a recording, resolved against its file.
struct ClipSegment {
  std::string path;
  bool mpeg = false;  // read frame by frame (MP3, MP2), else through FFmpeg's demuxer
  MpegHeader header;  // MPEG: the file's format
  int skip = 0;       // MPEG: decoded samples before the first recorded one
  int rate = 0;       // the file's rate and channels
  int channels = 0;
  int64_t begin = 0;       // first sample, at the file's rate
  int64_t count = 0;       // samples at the file's rate
  int64_t clip_count = 0;  // samples at the clip's rate
};

// Resolves a piece: opens the file, reads its format and length and turns the piece's
// seconds into samples. file_seconds as in ClipPiece. Throws ClipError.
ClipSegment ResolveSegment(const std::string &path, double begin, double end, double file_seconds,
                           int clip_rate, int64_t &file_samples);

// Planar float samples, up to two channels, read from the front.
class PcmQueue {
 public:
  explicit PcmQueue(int _channels) : channels(_channels) {}
  int Channels() const noexcept { return channels; }
  size_t Frames() const noexcept { return data[0].size() - read; }
  const float *Channel(int c) const noexcept { return data[c].data() + read; }
  void Append(const float *const *planes, size_t frames);
  void AppendSilence(size_t frames);
  void Drop(size_t frames);

 private:
  int channels;
  std::vector<float> data[2];
  size_t read = 0;
};

class SegmentSource;

// The clip's samples from a position on: the segments one after the other, each at the
// clip's rate and channels. Positions before 0 read what the first file holds before the
// clip (silence where it has nothing), so that an encoder can start ahead of the clip.
class ClipTimeline {
 public:
  // Throws ClipError.
  ClipTimeline(const std::vector<ClipSegment> &_segments, int _rate, int _channels, int64_t start);
  ~ClipTimeline();
  // Appends up to `frames` samples to out; fewer only at the clip's end. Throws ClipError.
  size_t Read(PcmQueue &out, size_t frames);
  int64_t Position() const noexcept { return position; }

 private:
  void Open(size_t index, int64_t offset);
  const std::vector<ClipSegment> &segments;
  int rate, channels;
  int64_t position;  // the clip's sample of the next Read
  size_t current = 0;
  int64_t left = 0;  // samples of the current segment still to come
  std::unique_ptr<SegmentSource> source;
};
