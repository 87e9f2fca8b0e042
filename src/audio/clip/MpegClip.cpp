// MP3 and MP2 clips. Every frame of the clip covers a fixed stretch of the clip's decoded
// time line (its "grid"). Frames of a recording can be copied as they are only where the
// recording's own grid falls on the clip's, which holds for one piece at a time: the next
// file after a cut starts its grid anew, a fraction of a frame off. So the clip lays its grid
// on the longest piece whose format matches, copies that piece's frames and encodes the rest
// from decoded samples: the frames before it (with the clip's start and the joins there) and
// the frames after it. An MP3 clip begins with a LAME tag that makes decoders drop the
// encoder's priming and the padding after the last sample, so the clip is exact to the
// sample; MP2 has no such tag, and an MP2 clip ends on whole frames.
#include <algorithm>
#include <deque>

#include "audio/clip/AudioClip.h"
#include "audio/clip/ClipCodecs.h"
#include "audio/clip/ClipProducers.h"
#include "audio/clip/MpegFile.h"

namespace {

// What FFmpeg's and LAME's Layer III decoders delay beyond the encoder's delay.
constexpr int DECODER_DELAY = 529;
// MP3 frames encoded anew carry audio that was encoded once already. At the usual 128 kbit/s
// a second generation loses more (a steady tone drops about 5% in level, which shows where
// encoded and copied frames meet); at 256 kbit/s it keeps the level, and the frames before a
// copied one can still be raised to 320 kbit/s to make room for its bit reservoir. Layer III
// may change its bit rate from frame to frame; Layer II decoders need not, so MP2 keeps its
// rate.
constexpr int MP3_ENCODE_KBPS = 256;
// A piece is copied only when this many of its frames would be.
constexpr int64_t MIN_COPY_FRAMES = 16;
// Frames an encoder runs ahead of the first frame it gives after a copied stretch.
constexpr int64_t WARMUP_FRAMES = 2;
// Earlier frames kept for the bit reservoir of the first copied frame (511 bytes).
constexpr size_t HISTORY_FRAMES = 12;
// Encoded frames that take that reservoir: three frames at the highest bit rate have room
// for it next to their own data.
constexpr size_t RESERVOIR_FRAMES = 3;
// How often the start of the copy may move one frame on when a frame has no room for the
// reservoir, before the piece is encoded instead.
constexpr int SPLICE_TRIES = 8;

int64_t FloorDiv(int64_t a, int64_t b) noexcept { return a >= 0 ? a / b : -((-a + b - 1) / b); }
int64_t Mod(int64_t a, int64_t b) noexcept { return a - FloorDiv(a, b) * b; }

// The header of the clip's frames.
MpegHeader TargetHeader(const ClipFormat &format) {
  MpegHeader h;
  h.layer = format.codec == ClipFormat::Codec::MP3 ? 3 : 2;
  h.rate = format.rate;
  if (format.rate == 44100 || format.rate == 48000 || format.rate == 32000)
    h.version = 1;
  else if (format.rate == 22050 || format.rate == 24000 || format.rate == 16000)
    h.version = 2;
  else if (h.layer == 3 && (format.rate == 11025 || format.rate == 12000 || format.rate == 8000))
    h.version = 25;
  else
    throw ClipError("MPEG audio has no sample rate of " + std::to_string(format.rate) + " Hz");
  h.channel_mode = format.channels == 1 ? 3 : format.joint_stereo ? 1 : 0;
  // The nearest bit rate the format has.
  int best = 1;
  for (int i = 1; i < 15; i++)
    if (std::abs(MpegBitrate(h.version, h.layer, i) - format.kbps) <
        std::abs(MpegBitrate(h.version, h.layer, best) - format.kbps))
      best = i;
  h.bitrate_index = best;
  h.bitrate = MpegBitrate(h.version, h.layer, best);
  h.frame_bytes = MpegFrameBytes(h.version, h.layer, best, h.rate, false);
  h.samples = (h.layer == 3 && h.version != 1) ? 576 : 1152;
  return h;
}

// The format of the frames encoded anew.
ClipFormat EncodeFormat(const ClipFormat &format, const MpegHeader &target) {
  ClipFormat encode = format;
  if (target.layer == 3) encode.kbps = std::min(MP3_ENCODE_KBPS, MpegBitrate(target.version, 3, 14));
  return encode;
}

// An encoder fed from the clip's time line from a position on.
struct EncodedRun {
  EncodedRun(const std::vector<ClipSegment> &segments, const ClipFormat &format, int64_t start)
      : encoder(format), timeline(segments, format.rate, format.channels, start), pcm(format.channels) {}

  // The next frame the encoder makes. Past the clip's end it is fed silence.
  std::string Next() {
    int idle = 0;
    while (frames.empty()) {
      const size_t spf = static_cast<size_t>(encoder.FrameSamples());
      if (pcm.Frames() < spf) timeline.Read(pcm, spf - pcm.Frames());
      if (pcm.Frames() < spf) pcm.AppendSilence(spf - pcm.Frames());
      encoder.Encode(pcm, frames);
      if (frames.empty() && ++idle > 64) throw ClipError("The MPEG encoder gives no frames");
    }
    std::string frame = std::move(frames.front());
    frames.pop_front();
    return frame;
  }

  FrameEncoder encoder;
  ClipTimeline timeline;
  PcmQueue pcm;
  std::deque<std::string> frames;
};

class MpegClip : public ClipProducer {
 public:
  MpegClip(std::vector<ClipSegment> _segments, int64_t _total, const ClipFormat &_format)
      : segments(std::move(_segments)),
        total(_total),
        target(TargetHeader(_format)),
        format(EncodeFormat(_format, target)) {
    spf = target.samples;
    delay = FrameEncoder(format).Delay();
    Plan();
    // Frames of several bit rates make a "Xing" (variable) stream.
    bool constant = format.kbps == target.bitrate;
    for (const ClipSegment &s : segments)
      if (s.mpeg && s.header.bitrate != target.bitrate) constant = false;
    if (target.layer == 3)
      out = BuildMpegTag(target, frames, start_delay - DECODER_DELAY,
                         static_cast<int>(frames * spf - start_delay - total + DECODER_DELAY), constant);
  }

  size_t Read(char *buffer, size_t max) override {
    while (out.size() - sent == 0) {
      out.clear();
      sent = 0;
      if (next >= frames) return 0;
      Produce();
    }
    size_t n = std::min(max, out.size() - sent);
    std::copy_n(out.data() + sent, n, buffer);
    sent += n;
    return n;
  }

 private:
  // Chooses the piece to copy and where the clip's grid lies.
  void Plan() {
    const bool layer3 = target.layer == 3;
    int64_t best = -1, offset = 0, at = 0;
    for (size_t i = 0; i < segments.size(); i++) {
      const ClipSegment &s = segments[i];
      bool same = s.mpeg && s.header.layer == target.layer && s.header.version == target.version &&
                  s.rate == target.rate && s.header.Channels() == target.Channels();
      if (same && (best < 0 || s.count > segments[static_cast<size_t>(best)].count)) {
        best = static_cast<int64_t>(i);
        offset = at;
      }
      at += s.clip_count;
    }
    // The decoded sample of the clip's first: MP3 starts after the encoder's delay (the tag
    // makes decoders drop it); MP2 cannot be told, so its frames are laid around the clip.
    start_delay = layer3 ? delay : best >= 0 ? 0 : delay;
    if (best >= 0) {
      const ClipSegment &s = segments[static_cast<size_t>(best)];
      int64_t phase = Mod(s.skip + s.begin - offset, spf);
      start_delay = layer3 ? delay + Mod(phase - delay, spf) : phase > spf / 2 ? phase - spf : phase;
    }
    frames = layer3 ? FloorDiv(start_delay + total + spf - 1, spf)
                    : std::max<int64_t>(1, FloorDiv(2 * (start_delay + total) + spf, 2 * spf));
    copy_from = copy_to = frames;
    if (best < 0) return;

    const ClipSegment &s = segments[static_cast<size_t>(best)];
    anchor = static_cast<size_t>(best);
    shift = (s.skip + s.begin - offset - start_delay) / spf;
    const int64_t first_sample = offset + start_delay, end_sample = offset + s.count + start_delay;
    const int64_t after_priming = (delay + spf - 1) / spf + 1;
    if (best == 0)
      copy_from = layer3 ? std::max(after_priming, static_cast<int64_t>(RESERVOIR_FRAMES))
                         : std::max<int64_t>(0, -shift);
    else
      copy_from = std::max(layer3 ? after_priming : 0, FloorDiv(first_sample, spf) + 2);
    copy_to = static_cast<size_t>(best) + 1 == segments.size() ? frames : FloorDiv(end_sample, spf) - 1;
    if (copy_to - copy_from < MIN_COPY_FRAMES) copy_from = copy_to = frames;
  }

  // Appends the next frame(s) to out.
  void Produce() {
    if (next < copy_from) {
      // The first encoder starts where its frame 0 is the clip's frame 0.
      if (!first_run) first_run = std::make_unique<EncodedRun>(segments, format, delay - start_delay);
      // The last encoded frames before the copy are held back: they carry the first copied
      // frame's bit reservoir.
      while (next + static_cast<int64_t>(held.size()) < copy_from && held.size() < RESERVOIR_FRAMES)
        held.push_back(first_run->Next());
      if (next + static_cast<int64_t>(held.size()) < copy_from || copy_from >= copy_to) {
        Emit(held.front(), false);
        held.pop_front();
        return;
      }
      if (!StartCopy(held)) {
        // No room: the copy starts a frame later, or the piece is encoded after all.
        if (++splice_tries > SPLICE_TRIES || ++copy_from >= copy_to) copy_from = copy_to = frames;
        Emit(held.front(), false);
        held.pop_front();
        return;
      }
      for (const std::string &frame : held) Emit(frame, false);
      held.clear();
      return;
    }
    if (next < copy_to) {
      std::string frame;
      MpegHeader h;
      if (!anchor_file) {
        held.clear();
        StartCopy(held);
      }
      if (!first_copy.empty()) {
        Emit(first_copy, true);
        first_copy.clear();
        return;
      }
      if (anchor_file->Next(frame, h)) {
        Emit(frame, true);
        return;
      }
      // The file holds fewer frames than planned: the rest is encoded.
      copy_to = next;
    }
    if (!last_run)
      last_run =
          std::make_unique<EncodedRun>(segments, format, (next - WARMUP_FRAMES) * spf + delay - start_delay);
    while (skipped < WARMUP_FRAMES) {
      last_run->Next();
      skipped++;
    }
    Emit(last_run->Next(), false);
  }

  // Opens the copied piece and reads its first copied frame; for MP3, makes `before` (the
  // last encoded frames) carry that frame's bit reservoir. False when the file ends early or
  // `before` has no room for the reservoir.
  bool StartCopy(std::deque<std::string> &before) {
    const int64_t first = copy_from + shift;
    anchor_file = std::make_unique<MpegFile>(segments[anchor].path);
    std::deque<std::string> history;
    if (!anchor_file->SkipTo(std::max<int64_t>(0, first - static_cast<int64_t>(HISTORY_FRAMES))))
      return false;
    MpegHeader h;
    while (anchor_file->Index() <= first) {
      if (!anchor_file->Next(first_copy, h)) return false;
      if (anchor_file->Index() <= first) history.push_back(first_copy);
    }
    if (target.layer != 3 || before.empty()) return true;
    const auto *bytes = reinterpret_cast<const uint8_t *>(first_copy.data());
    const size_t borrow = static_cast<size_t>(MainDataBegin(bytes, h));
    std::string reservoir;
    for (auto it = history.rbegin(); it != history.rend() && reservoir.size() < borrow; ++it) {
      auto previous = ParseMpegHeader(reinterpret_cast<const uint8_t *>(it->data()));
      if (!previous) break;
      reservoir.insert(0, it->substr(it->size() - previous->MainDataBytes()));
    }
    // The recording's first frames borrow nothing from before the file.
    if (reservoir.size() > borrow) reservoir.erase(0, reservoir.size() - borrow);
    std::vector<std::string> carriers(before.begin(), before.end());
    if (PlaceReservoir(carriers, reservoir)) {
      std::copy(carriers.begin(), carriers.end(), before.begin());
      return true;
    }
    first_copy.clear();
    anchor_file.reset();
    return false;
  }

  void Emit(const std::string &frame, bool copied) {
    out += frame;
    next++;
    (copied ? copied_frames : encoded_frames)++;
  }

  std::vector<ClipSegment> segments;
  int64_t total;
  MpegHeader target;
  ClipFormat format;  // of the frames encoded anew
  int64_t spf = 1152;
  int delay = 0;                       // the encoder's
  int64_t start_delay = 0;             // decoded sample of the clip's first sample
  int64_t frames = 0;                  // audio frames of the clip
  int64_t copy_from = 0, copy_to = 0;  // the copied frames [copy_from, copy_to)
  size_t anchor = 0;                   // the copied piece
  int64_t shift = 0;                   // its file's frame = the clip's frame + shift
  int64_t next = 0;                    // the clip's next frame
  int64_t skipped = 0;
  int splice_tries = 0;
  std::unique_ptr<EncodedRun> first_run, last_run;
  std::unique_ptr<MpegFile> anchor_file;
  std::string first_copy;        // the first copied frame, read while the copy was set up
  std::deque<std::string> held;  // encoded frames not yet written
  std::string out;
  size_t sent = 0;
};

}  // namespace

std::unique_ptr<ClipProducer> MakeMpegClip(std::vector<ClipSegment> segments, int64_t total,
                                           const ClipFormat &format) {
  return std::make_unique<MpegClip>(std::move(segments), total, format);
}
