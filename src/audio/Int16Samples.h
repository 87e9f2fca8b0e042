#pragma once
// Float samples (1.0 = full scale) as the 16 bits the encoder programs and the slots' kept
// audio take.

#include <cstddef>
#include <cstdint>

// One sample as 16 bits: clipped, never wrapped; NaN becomes silence; rounded to the
// nearest value, ties to even (as lrintf in the default rounding mode).
inline int16_t ToInt16Sample(float sample) noexcept {
  float x = sample * 32768.0f;
  x = x == x ? x : 0.0f;
  x = x < 32767.0f ? x : 32767.0f;
  x = x > -32768.0f ? x : -32768.0f;
  // Adding and taking away 1.5 * 2^23 leaves no fraction bits, rounding as lrintf does
  // without its library call.
  constexpr float ROUND = 12582912.0f;
  x = (x + ROUND) - ROUND;
  return static_cast<int16_t>(x);
}

// ToInt16Sample over count samples, several at a time where the processor can: every block
// of every recording slot passes here twice (its encoder's input and its kept audio).
void ToInt16Samples(const float *in, int16_t *out, size_t count) noexcept;

// The same, but written past the processor's caches where it can (streaming stores): for
// output that nobody reads soon, as a slot's kept audio, read only when a file starts late.
// Its stores would otherwise first load each line of a ring of a minute from memory and push
// the data of the other slots out of the cache. The stores are complete, in order with the
// thread's later writes, when it returns.
void ToInt16SamplesStreamed(const float *in, int16_t *out, size_t count) noexcept;
