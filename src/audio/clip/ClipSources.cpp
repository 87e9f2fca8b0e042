#include "audio/clip/ClipSources.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>

#include "audio/clip/AudioClip.h"
#include "audio/clip/ClipCodecs.h"
#include "audio/clip/MpegFile.h"

namespace {

// Frames decoded ahead of the first one needed: Layer III borrows up to 511 bytes from
// earlier frames (ten frames at the lowest usual bit rates) and overlaps one frame; the
// Layer II filter bank reaches back less than a frame.
constexpr int64_t LAYER3_PREROLL_FRAMES = 10;
constexpr int64_t LAYER2_PREROLL_FRAMES = 2;
// Samples decoded per step while a source fills its queue.
constexpr size_t CHUNK = 4096;

}  // namespace

void PcmQueue::Append(const float *const *planes, size_t frames) {
  for (int c = 0; c < channels; c++) data[c].insert(data[c].end(), planes[c], planes[c] + frames);
}

void PcmQueue::AppendSilence(size_t frames) {
  for (int c = 0; c < channels; c++) data[c].insert(data[c].end(), frames, 0.0f);
}

void PcmQueue::Drop(size_t frames) {
  read += std::min(frames, Frames());
  // The front is given back once it is as long as what is left, so that the queue stays
  // about as large as its contents.
  if (read >= 4096 && read >= data[0].size() - read) {
    for (int c = 0; c < channels; c++)
      data[c].erase(data[c].begin(), data[c].begin() + static_cast<long>(read));
    read = 0;
  }
}

// The samples of one recording from a sample on, at the file's rate and the clip's channels,
// followed by silence once the file ends (and preceded by silence for samples before its
// start).
class NativeSource {
 public:
  explicit NativeSource(int channels) : pending(channels) {}
  virtual ~NativeSource() = default;

  // Appends exactly `frames` samples to out.
  void Produce(PcmQueue &out, size_t frames) {
    size_t take = static_cast<size_t>(std::min<int64_t>(silence, static_cast<int64_t>(frames)));
    out.AppendSilence(take);
    silence -= static_cast<int64_t>(take);
    frames -= take;
    while (pending.Frames() < frames && !ended) ended = !Decode(pending);
    size_t have = std::min(frames, pending.Frames());
    const float *p[2] = {pending.Channel(0), pending.Channel(pending.Channels() - 1)};
    out.Append(p, have);
    pending.Drop(have);
    // A file that ends early (cut off, or damaged from some point on) keeps the clip's time line.
    out.AppendSilence(frames - have);
  }

 protected:
  // Appends the next samples of the file to into; false at its end.
  virtual bool Decode(PcmQueue &into) = 0;
  int64_t silence = 0;  // samples of silence before the file's first

 private:
  PcmQueue pending;
  bool ended = false;
};

namespace {

class MpegSource : public NativeSource {
 public:
  MpegSource(const ClipSegment &segment, int64_t from, int channels)
      : NativeSource(channels), file(segment.path), decoder(segment.header.layer) {
    const int64_t spf = file.Format().samples;
    int64_t v = from + file.Skip();
    if (v < 0) {
      silence = -v;
      v = 0;
    }
    int64_t frame = v / spf;
    int64_t first = std::max<int64_t>(
        0, frame - (segment.header.layer == 3 ? LAYER3_PREROLL_FRAMES : LAYER2_PREROLL_FRAMES));
    ended = !file.SkipTo(first);
    discard = v - first * spf;
  }

 private:
  bool Decode(PcmQueue &into) override {
    std::string bytes;
    MpegHeader h;
    if (ended || !file.Next(bytes, h)) return false;
    decoder.Decode(bytes, h.samples, into);
    // What was decoded ahead of the first sample wanted goes; until then nothing was kept.
    size_t drop = static_cast<size_t>(std::min<int64_t>(discard, static_cast<int64_t>(into.Frames())));
    into.Drop(drop);
    discard -= static_cast<int64_t>(drop);
    return true;
  }

  MpegFile file;
  FrameDecoder decoder;
  int64_t discard = 0;  // decoded samples still to drop before the first one wanted
  bool ended = false;
};

class FileSource : public NativeSource {
 public:
  FileSource(const ClipSegment &segment, int64_t from, int channels)
      : NativeSource(channels), decoder(segment.path) {
    if (from < 0) silence = -from;
    decoder.Start(std::max<int64_t>(0, from));
  }

 private:
  bool Decode(PcmQueue &into) override { return decoder.Decode(into); }

  FileDecoder decoder;
};

}  // namespace

// A segment's samples at the clip's rate: the file's own, or resampled.
class SegmentSource {
 public:
  SegmentSource(const ClipSegment &segment, int64_t offset, int _rate, int channels)
      : resampled(channels), in(channels) {
    // offset counts samples of the clip's rate from the segment's first.
    int64_t from =
        segment.begin +
        (segment.rate == _rate
             ? offset
             : static_cast<int64_t>(std::llround(static_cast<double>(offset) * segment.rate / _rate)));
    if (segment.mpeg)
      native = std::make_unique<MpegSource>(segment, from, channels);
    else
      native = std::make_unique<FileSource>(segment, from, channels);
    if (segment.rate != _rate) {
      AVChannelLayout layout;
      av_channel_layout_default(&layout, channels);
      SwrContext *raw = nullptr;
      if (swr_alloc_set_opts2(&raw, &layout, AV_SAMPLE_FMT_FLTP, _rate, &layout, AV_SAMPLE_FMT_FLTP,
                              segment.rate, 0, nullptr) < 0 ||
          swr_init(raw) < 0) {
        swr_free(&raw);
        throw ClipError("Cannot convert " + std::to_string(segment.rate) + " Hz to " + std::to_string(_rate));
      }
      resampler.reset(raw);
      ratio = static_cast<double>(_rate) / segment.rate;
    }
  }

  void Produce(PcmQueue &out, size_t frames) {
    if (!resampler) return native->Produce(out, frames);
    while (resampled.Frames() < frames) {
      native->Produce(in, CHUNK);
      size_t room = static_cast<size_t>(std::ceil(CHUNK * ratio)) + 64;
      std::vector<float> planes[2];
      uint8_t *outp[2];
      const uint8_t *inp[2];
      for (int c = 0; c < in.Channels(); c++) {
        planes[c].resize(room);
        outp[c] = reinterpret_cast<uint8_t *>(planes[c].data());
        inp[c] = reinterpret_cast<const uint8_t *>(in.Channel(c));
      }
      int n = swr_convert(resampler.get(), outp, static_cast<int>(room), inp, static_cast<int>(CHUNK));
      in.Drop(CHUNK);
      if (n < 0) throw ClipError("Resampling failed");
      const float *p[2] = {planes[0].data(), planes[in.Channels() - 1].data()};
      resampled.Append(p, static_cast<size_t>(n));
    }
    const float *p[2] = {resampled.Channel(0), resampled.Channel(resampled.Channels() - 1)};
    out.Append(p, frames);
    resampled.Drop(frames);
  }

 private:
  std::unique_ptr<NativeSource> native;
  FfmpegResampler resampler;
  double ratio = 1;
  PcmQueue resampled, in;
};

ClipSegment ResolveSegment(const std::string &path, double begin, double end, double file_seconds,
                           int clip_rate, int64_t &file_samples) {
  ClipSegment s;
  s.path = path;
  int64_t n = 0;
  std::unique_ptr<MpegFile> mpeg;
  try {
    mpeg = std::make_unique<MpegFile>(path);
  } catch (const ClipError &) {
    // Not MPEG audio: FFmpeg's demuxer says what it is (and fails for what is not audio).
  }
  if (mpeg && mpeg->Format().layer != 1) {
    const MpegHeader &h = mpeg->Format();
    const MpegTag &tag = mpeg->Tag();
    s.mpeg = true;
    s.header = h;
    s.skip = mpeg->Skip();
    s.rate = h.rate;
    s.channels = h.Channels();
    if (h.layer == 3 && tag.frames >= 0 && tag.delay >= 0)
      n = tag.frames * h.samples - tag.delay - tag.padding;
    else if (h.layer == 2 && file_seconds >= 0)
      n = std::llround(file_seconds * h.rate);
    else
      n = mpeg->CountFrames() * h.samples - s.skip;
  } else {
    FileDecoder probe(path);
    s.rate = probe.Rate();
    s.channels = probe.Channels();
    n = probe.Samples() >= 0 ? probe.Samples() : std::llround(std::max(0.0, file_seconds) * s.rate);
  }
  n = std::max<int64_t>(0, n);
  file_samples = n;
  s.begin = std::clamp<int64_t>(std::llround(begin * s.rate), 0, n);
  int64_t last = end < 0 ? n : std::clamp<int64_t>(std::llround(end * s.rate), s.begin, n);
  s.count = last - s.begin;
  s.clip_count =
      s.rate == clip_rate ? s.count : std::llround(static_cast<double>(s.count) * clip_rate / s.rate);
  return s;
}

ClipTimeline::ClipTimeline(const std::vector<ClipSegment> &_segments, int _rate, int _channels, int64_t start)
    : segments(_segments), rate(_rate), channels(_channels), position(start) {
  int64_t offset = start;
  size_t i = 0;
  while (i + 1 < segments.size() && offset >= segments[i].clip_count) offset -= segments[i++].clip_count;
  if (!segments.empty()) Open(i, offset);
}

ClipTimeline::~ClipTimeline() = default;

void ClipTimeline::Open(size_t index, int64_t offset) {
  current = index;
  left = segments[index].clip_count - offset;
  source = std::make_unique<SegmentSource>(segments[index], offset, rate, channels);
}

size_t ClipTimeline::Read(PcmQueue &out, size_t frames) {
  size_t done = 0;
  while (done < frames && !segments.empty()) {
    while (left <= 0) {
      if (current + 1 >= segments.size()) return done;
      Open(current + 1, 0);
    }
    size_t take = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(frames - done)));
    source->Produce(out, take);
    left -= static_cast<int64_t>(take);
    position += static_cast<int64_t>(take);
    done += take;
  }
  return done;
}
