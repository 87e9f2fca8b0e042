#pragma once
#include <string>

#include "slots/SlotConfiguration.h"

// Names, paths and encoder command lines of a slot's recordings. Pure functions, so that
// the exact texts can be checked on their own.

// The file extension of a format, with its dot: ".mp3", ".mp2", ".ogg", ".wma" (also WMAPro).
const char *FormatExtension(TSlotFormat format) noexcept;

// The name of a recording relative to the slot's folder, from its local start time (a
// date-time double): "yyyy-mm-dd-hh-nn-ss" plus the extension when flat, else
// "yyyy/mm/dd/yyyy-mm-dd-hh-nn-ss" plus the extension.
std::string BuildRelativeName(double start_time, bool flat, TSlotFormat format);

// The same name with the suffix "-n" before its extension (n >= 2), for a name that is
// already taken: "2026/10/25/2026-10-25-02-00-00.mp3" with 2 gives
// "2026/10/25/2026-10-25-02-00-00-2.mp3". n below 2 returns the name unchanged.
std::string WithNameSuffix(const std::string &relative_name, int n);

// folder, a "/" when folder has none at its end, then relative_name.
std::string BuildFullPath(const std::string &folder, const std::string &relative_name);

// The command line of a command-line encoder (MP3, MP2, OGG) for a file at full_path, from
// the configuration's Format, Mode, ActiveSamplerate, Bitrate, EncoderOptions and
// EncoderFilename: the program (EncoderFilename when set, else "lame", "twolame" or
// "oggenc") in double quotes, a blank, then the format's arguments. The program and the path
// are quoted so that the engine splits each back into one word, byte for byte. Mono MP3 adds "-a"
// after "-m m", so that lame mixes the stereo input down instead of reading it as mono.
// Empty for WMA and WMAPro, which have no command line.
std::string BuildEncoderCommandLine(const SlotConfiguration &config, const std::string &full_path);
