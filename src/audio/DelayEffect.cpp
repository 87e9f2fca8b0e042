/*
 * Delays float stereo by a whole number of frames and mixes the delayed signal with the input by
 * the dry and wet gains. SetParameters builds a silent line outside the lock and swaps it in under
 * the mixer's channel mutex. Process then walks the line in place.
 */
#include "audio/DelayEffect.h"

#include <algorithm>
#include <cmath>

#include "audio/Mixer.h"

DelayEffect::DelayEffect(std::weak_ptr<Mixer> _owner, DWORD _rate) : owner(std::move(_owner)), rate(_rate) {}

void DelayEffect::SetParameters(const BASS_BFX_ECHO3 &params) {
  if (params.channel != BASS_BFX_CHANALL) throw AudioError(BASS_ERROR_ILLPARAM, "delay: channel");
  if (!std::isfinite(params.delay) || params.delay < 0.0f || params.delay > MAX_DELAY_SECONDS ||
      !std::isfinite(params.dry_mix) || !std::isfinite(params.wet_mix))
    throw AudioError(BASS_ERROR_ILLPARAM, "delay: parameters");
  // The delay is rounded to frames: 0.5 s at 44100 Hz gives 22050 frames, a line of 44100 floats.
  auto frames = static_cast<size_t>(std::llround(static_cast<double>(params.delay) * rate));
  // The new line is made outside the channel lock, so a read waits only for the swap.
  std::vector<float> new_line(frames * 2, 0.0f);
  std::shared_ptr<Mixer> mixer = owner.lock();
  if (!mixer) throw AudioError(BASS_ERROR_HANDLE, "delay: mixer freed");
  {
    std::lock_guard guard{mixer->ChannelMutex()};
    line.swap(new_line);
    position = 0;
    dry = params.dry_mix;
    wet = params.wet_mix;
  }
}

void DelayEffect::Process(float *samples, size_t frames) noexcept {
  size_t length = line.size() / 2;
  if (length == 0) {
    // With no delay, the output is the input times dry plus wet.
    if (dry + wet != 1.0f)
      for (size_t i = 0; i < frames * 2; ++i) samples[i] *= dry + wet;
    return;
  }
  bool pure = dry == 0.0f && wet == 1.0f;
  while (frames > 0) {
    // Each run stops at the line's end: with length 100 and position 90, 30 frames go as 10 then
    // 20, leaving position at 20.
    size_t run = std::min(frames, length - position);
    float *held = &line[position * 2];
    if (pure) {
      // Out goes the frame stored `length` frames ago, in goes the new one.
      std::swap_ranges(samples, samples + run * 2, held);
    } else {
      for (size_t i = 0; i < run * 2; ++i) {
        float in = samples[i];
        samples[i] = dry * in + wet * held[i];
        held[i] = in;
      }
    }
    samples += run * 2;
    frames -= run;
    position = (position + run) % length;
  }
}
