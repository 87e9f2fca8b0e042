#pragma once
// What the slots may ask of an encoder beyond bass.h.

#include <string>

#include "audio/bass.h"

// The reason a command-line encoder failed, naming its program and its exit code or signal,
// with the last line it wrote to standard error when there is one; empty while the encoder
// works, after BASS_Encode_Stop, and for an unknown handle. BASS_Encode_IsActive gives
// BASS_ACTIVE_STOPPED once this is not empty. Any thread; never throws.
std::string EncoderFailureText(HENCODE handle);
