/*
 * Turns a list of recording stretches into one clip. Each stretch is resolved into a segment with
 * its sample count at the clip's rate, and segments with no audio are dropped. The rest go to an
 * MPEG producer or to an encoder-command producer, chosen by the format's codec. Reading and the
 * frame counters are passed straight to that producer, so the producer makes all the bytes.
 */
#include "audio/clip/AudioClip.h"

#include "audio/clip/ClipProducers.h"
#include "audio/clip/ClipSources.h"

// Resolves the whole file (begin 0, end below 0, clip rate 0) and uses only the file's sample
// count. For example, 441000 samples at 44100 Hz give 10 seconds. A rate of 0 gives 0 seconds
// instead of dividing by zero.
RecordingAudio ProbeRecording(const std::string &path, double file_seconds) {
  int64_t samples = 0;
  ClipSegment s = ResolveSegment(path, 0, -1, file_seconds, 0, samples);
  RecordingAudio audio;
  audio.rate = s.rate;
  audio.channels = s.channels;
  audio.seconds = s.rate > 0 ? static_cast<double>(samples) / s.rate : 0;
  return audio;
}

AudioClip::AudioClip(const std::vector<ClipPiece> &pieces, const ClipFormat &format) {
  if (format.rate <= 0 || (format.channels != 1 && format.channels != 2))
    throw ClipError("Clips need a sample rate and one or two channels");
  std::vector<ClipSegment> segments;
  for (const ClipPiece &piece : pieces) {
    int64_t file_samples = 0;
    ClipSegment s =
        ResolveSegment(piece.path, piece.begin, piece.end, piece.file_seconds, format.rate, file_samples);
    // A piece whose stretch is empty (it begins at or after the file's end) is skipped rather than
    // failing. Only a clip with no audio at all throws.
    if (s.clip_count <= 0) continue;
    samples += s.clip_count;
    segments.push_back(std::move(s));
  }
  if (segments.empty()) throw ClipError("The clip holds no audio");
  if (format.codec == ClipFormat::Codec::Command)
    producer = MakeCommandClip(std::move(segments), samples, format);
  else
    producer = MakeMpegClip(std::move(segments), samples, format);
}

AudioClip::~AudioClip() = default;

// A zero-sized request returns 0 without asking the producer.
size_t AudioClip::Read(char *buffer, size_t max) { return max == 0 ? 0 : producer->Read(buffer, max); }

int64_t AudioClip::CopiedFrames() const noexcept { return producer->copied_frames; }

int64_t AudioClip::EncodedFrames() const noexcept { return producer->encoded_frames; }
