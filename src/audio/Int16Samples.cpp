#include "audio/Int16Samples.h"

// Built with vector instructions allowed (see CMakeLists.txt): the loop then converts several
// samples per instruction, with the same results as one at a time.
void ToInt16Samples(const float *in, int16_t *out, size_t count) noexcept {
  for (size_t i = 0; i < count; i++) out[i] = ToInt16Sample(in[i]);
}
