#pragma once
// What the slots may ask of an encoder beyond bass.h.

#include <cstddef>
#include <string>

#include "audio/bass.h"

// The reason an encoder failed: a command-line encoder's names its program and its exit code
// or signal, with the last line it wrote to standard error when there is one; a WMA
// encoder's names the file and the write that failed. A full queue (the encoder did not keep
// up) fails either kind. Empty while the encoder works, after BASS_Encode_Stop or
// BASS_WMA_EncodeClose, and for an unknown handle. BASS_Encode_IsActive (which takes WMA
// handles too) gives BASS_ACTIVE_STOPPED once this is not empty. Any thread; never throws.
std::string EncoderFailureText(HENCODE handle);

// Whether a failed encoder's EncoderFailureText is final. A program's pipe breaks a moment
// before the program can be reaped; until then the text could not yet name its exit code or
// signal. True within a moment of a program's end, after a bounded wait for a program that
// closed its input and lives on, at once for WMA, and for an unknown handle; false while
// the encoder works. Any thread; never throws.
bool EncoderFailureSettled(HENCODE handle) noexcept;

// The encoders started and not yet finished: those taking data and those still finishing
// their files after the stop (a program writing out its last frames, a WMA trailer). Any
// thread; never throws.
size_t EncodersAtWork() noexcept;
