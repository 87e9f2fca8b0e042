#pragma once
// Clips: any stretch of a slot's recordings as one audio file in the slot's format, made
// while it is sent. MP3 and MP2 clips copy the frames of the longest piece they hold as they
// are and encode only the rest (the ends, the joins, files whose frames do not line up);
// other formats are decoded and encoded once by the slot's encoder program. Knows files and
// formats only: which files make a clip, and where on the clock they lie, is the caller's.
//
//   AudioClip clip{{{"/rec/a.mp3", 1800.0, -1}, {"/rec/b.mp3", 0, 600.0}}, format};
//   while (size_t n = clip.Read(buffer, sizeof buffer)) send(buffer, n);

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// A clip that cannot be made: a file that cannot be read, an encoder that fails.
class ClipError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The format of a clip: a slot's format and encoder settings.
struct ClipFormat {
  enum class Codec { MP3, MP2, Command };
  Codec codec = Codec::MP3;
  int rate = 44100;
  int channels = 2;  // 1: mono
  int kbps = 128;    // MP3, MP2
  bool joint_stereo = false;
  // Command: the encoder program and its arguments. It reads 16-bit little-endian stereo at
  // `rate` on its standard input and writes the encoded file to its standard output.
  std::vector<std::string> command;
};

// One stretch of one recording in a clip, in seconds of the file's audio (its first recorded
// sample is 0; an encoder's priming does not count).
struct ClipPiece {
  std::string path;
  double begin = 0;
  double end = -1;           // below 0: to the end of the file's audio
  double file_seconds = -1;  // the file's length as its index row has it; below 0 unknown
};

// What a recording holds.
struct RecordingAudio {
  double seconds = 0;  // length of its audio
  int rate = 0;
  int channels = 0;
};

// Reads a recording's format and length (what is on disk now, for a file still being
// written). file_seconds is the index's length (below 0 unknown): MP2 files do not say how
// long they are. Throws ClipError when the file cannot be read as audio.
RecordingAudio ProbeRecording(const std::string &path, double file_seconds);

class ClipProducer;

// One clip, made piece by piece as it is read. Memory does not grow with its length.
class AudioClip {
 public:
  // Opens every file and plans the clip; nothing is encoded yet. Throws ClipError.
  AudioClip(const std::vector<ClipPiece> &pieces, const ClipFormat &format);
  ~AudioClip();
  AudioClip(const AudioClip &) = delete;
  AudioClip &operator=(const AudioClip &) = delete;

  // Writes the next bytes of the file (up to max, at least one unless the clip is complete)
  // and returns their count; 0 once complete. Throws ClipError.
  size_t Read(char *buffer, size_t max);
  // Samples of audio in the clip, at the format's rate.
  int64_t Samples() const noexcept { return samples; }
  // Of the frames written so far (MP3 and MP2): how many were copied from the recordings and
  // how many encoded anew.
  int64_t CopiedFrames() const noexcept;
  int64_t EncodedFrames() const noexcept;

 private:
  int64_t samples = 0;
  std::unique_ptr<ClipProducer> producer;
};
