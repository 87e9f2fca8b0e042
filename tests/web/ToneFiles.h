#pragma once
#include <cstdint>
#include <string>

// Encodes samples [first, first + count) of a stereo sine tone at 44.1 kHz (half scale) with
// lame at 128 kbit/s into path, as a slot's cut leaves a recording; the folders are created.
// Throws on error.
void EncodeToneFile(const std::string &path, int64_t first, int64_t count, double frequency = 500.0);
