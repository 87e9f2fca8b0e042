#pragma once
// The two ways a clip is made: MPEG frames (copied where they line up, encoded where not),
// or an encoder program fed with the decoded clip.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/clip/ClipSources.h"

struct ClipFormat;

// Makes a clip's bytes, a piece at a time.
class ClipProducer {
 public:
  virtual ~ClipProducer() = default;
  // As AudioClip::Read.
  virtual size_t Read(char *buffer, size_t max) = 0;
  int64_t copied_frames = 0;
  int64_t encoded_frames = 0;
};

// An MP3 or MP2 clip of the segments (total: their samples at the format's rate). Throws
// ClipError.
std::unique_ptr<ClipProducer> MakeMpegClip(std::vector<ClipSegment> segments, int64_t total,
                                           const ClipFormat &format);
// A clip encoded by the format's command. Throws ClipError.
std::unique_ptr<ClipProducer> MakeCommandClip(std::vector<ClipSegment> segments, int64_t total,
                                              const ClipFormat &format);
