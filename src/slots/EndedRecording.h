#pragma once
// What the file of an encoder program that ended without finishing it (killed, crashed) really
// holds, so that the next file can go on from exactly there: the program's input that a
// decoder gives back from it. Such a file has no closing tag and often ends in the middle of
// a frame or page (the program's output buffer was cut off); that incomplete end is removed,
// so that every decoder stops at the same sample, and the complete frames are counted.

#include <cstdint>
#include <optional>
#include <string>

#include "slots/SlotConfiguration.h"

// The input frames (at `rate`) that the file at `path`, written by the slot's program for
// `format` (MP3: lame, MP2: twolame, Ogg Vorbis: oggenc), holds as a decoder gives them back,
// priming left out: for MP3 and MP2 its complete frames less the encoder's and decoder's delay
// (or less what a finished file's LAME tag says), for Ogg Vorbis the sample position of its
// last complete page. An incomplete frame or page at its end is cut off the file. Reads the
// whole file (its frame headers), so not for the main thread with long files. Nothing when it
// cannot tell: another format or rate than the program writes for these settings, a file that
// cannot be read, or bytes that are not what the program writes; the file is then left as it
// is. The program must have ended. Never throws.
std::optional<uint64_t> SettleEndedRecording(const std::string &path, TSlotFormat format, int rate) noexcept;
