#pragma once
// The delay effect (BASS_FX_BFX_ECHO3 with dry 0, wet 1): a delay line exact to the sample.
// Its handle is an HFX; BASS_FXSetParameters sets it.

#include <memory>
#include <vector>

#include "audio/Engine.h"

class Mixer;

class DelayEffect : public EngineObject {
 public:
  // The longest delay accepted, in seconds; a longer one fails with BASS_ERROR_ILLPARAM
  // rather than allocating without bound.
  static constexpr float MAX_DELAY_SECONDS = 60.0f;

  DelayEffect(std::weak_ptr<Mixer> _owner, DWORD _rate);
  // BASS_FXSetParameters with a BASS_BFX_ECHO3. Restarts the line with silence. Throws
  // AudioError or std::bad_alloc.
  void SetParameters(const BASS_BFX_ECHO3 &params);
  // Runs the effect on frames of float stereo in place, under the owner's channel lock.
  void Process(float *samples, size_t frames) noexcept;

 private:
  std::weak_ptr<Mixer> owner;
  DWORD rate;
  float dry = 0.0f;
  float wet = 1.0f;
  std::vector<float> line;  // the last `delay` input frames, circular
  size_t position = 0;
};
