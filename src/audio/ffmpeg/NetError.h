#pragma once
#include <string>

#include "audio/Engine.h"

class NetInterrupt;

// A failure of an internet stream that the slot's log should tell about, beyond the error
// code that its status shows: broken chunk framing, a refused certificate, a failed TLS
// handshake, a transfer coding the client cannot take. Ordinary failures (refused, timed
// out, not audio) stay AudioErrors.
class StreamFault : public AudioError {
 public:
  using AudioError::AudioError;
};

// Throws the AudioError of a failed network call (`error` an AVERROR code): BASS_ERROR_TIMEOUT
// when a deadline cut it short (timed_out, or ETIMEDOUT), BASS_ERROR_ENDED when the stream is
// being freed, else BASS_ERROR_NONET. `what` names the call and the address.
[[noreturn]] void ThrowNetError(const NetInterrupt &interrupt, int error, const std::string &what,
                                bool timed_out);

// FFmpeg's text for an AVERROR code.
std::string AvErrorText(int error);
