#include "audio/Int16Samples.h"

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

#if defined(__SSE2__)
// Eight samples as ToInt16Sample gives them: NaN to silence, then clipped, so that the
// conversion never sees a value out of range; it rounds in the current mode, ties to even.
inline __m128i EightAsInt16(const float *in) noexcept {
  const __m128 scale = _mm_set1_ps(32768.0f);
  const __m128 high = _mm_set1_ps(32767.0f);
  const __m128 low = _mm_set1_ps(-32768.0f);
  __m128 a = _mm_mul_ps(_mm_loadu_ps(in), scale);
  __m128 b = _mm_mul_ps(_mm_loadu_ps(in + 4), scale);
  a = _mm_and_ps(a, _mm_cmpord_ps(a, a));
  b = _mm_and_ps(b, _mm_cmpord_ps(b, b));
  a = _mm_max_ps(_mm_min_ps(a, high), low);
  b = _mm_max_ps(_mm_min_ps(b, high), low);
  return _mm_packs_epi32(_mm_cvtps_epi32(a), _mm_cvtps_epi32(b));
}
#endif

}  // namespace

void ToInt16Samples(const float *in, int16_t *out, size_t count) noexcept {
  size_t i = 0;
#if defined(__SSE2__)
  // Written out rather than left to the compiler, which made of the loop below one that took
  // four times as long.
  for (; i + 8 <= count; i += 8) _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), EightAsInt16(in + i));
#endif
  for (; i < count; i++) out[i] = ToInt16Sample(in[i]);
}

void ToInt16SamplesStreamed(const float *in, int16_t *out, size_t count) noexcept {
#if defined(__SSE2__)
  // Whole 16-byte lines of output only; the ends around them as above.
  size_t head = (16 - reinterpret_cast<uintptr_t>(out) % 16) % 16 / sizeof(int16_t);
  head = head < count ? head : count;
  for (size_t i = 0; i < head; i++) out[i] = ToInt16Sample(in[i]);
  size_t i = head;
  for (; i + 8 <= count; i += 8) _mm_stream_si128(reinterpret_cast<__m128i *>(out + i), EightAsInt16(in + i));
  for (; i < count; i++) out[i] = ToInt16Sample(in[i]);
  // Streaming stores are not ordered with later ones until fenced: whoever is handed the
  // ring after this (through a lock) sees all of it.
  _mm_sfence();
#else
  ToInt16Samples(in, out, count);
#endif
}
