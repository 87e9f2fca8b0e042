/*
 * Turns FFmpeg error codes into text and into the AudioError that a failed network call throws.
 */
#include "audio/ffmpeg/NetError.h"

extern "C" {
#include <libavutil/error.h>
}

#include <cerrno>

#include "audio/ffmpeg/NetInterrupt.h"

std::string AvErrorText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof text);
  return text;
}

void ThrowNetError(const NetInterrupt &interrupt, int error, const std::string &what, bool timed_out) {
  // Deadlines are checked first, so a call that both timed out and was stopped reports the
  // timeout.
  if (timed_out || error == AVERROR(ETIMEDOUT)) throw AudioError(BASS_ERROR_TIMEOUT, what + ": timed out");
  if (interrupt.Stopped()) throw AudioError(BASS_ERROR_ENDED, what + ": stopped");
  throw AudioError(BASS_ERROR_NONET, what + ": " + AvErrorText(error));
}
