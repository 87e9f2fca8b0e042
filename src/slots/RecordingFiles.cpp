/*
 * Derives a recording's relative name, full path and encoder command line from its start time and
 * the slot's settings, without touching the disk. BuildRelativeName gives the name, and
 * WithNameSuffix makes another when that name is taken. BuildFullPath joins the name to the
 * folder, and BuildEncoderCommandLine hands that path to the encoder.
 */
#include "slots/RecordingFiles.h"

#include <cstdio>

#include "audio/EncoderProcess.h"
#include "base/DateTime.h"

namespace {

const char *ModeLetter(TSlotMode mode) noexcept {
  switch (mode) {
    case TSlotMode::Mono:
      return "m";
    case TSlotMode::Stereo:
      return "s";
    case TSlotMode::JointStereo:
      return "j";
  }
  return "s";
}

std::string Format(const char *pattern, auto... args) {
  // snprintf with no buffer returns the length needed. The string is sized to that length, and
  // size plus one lets snprintf write its terminator into the string's own closing slot.
  int n = std::snprintf(nullptr, 0, pattern, args...);
  std::string out(static_cast<size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, pattern, args...);
  return out;
}

}  // namespace

const char *FormatExtension(TSlotFormat format) noexcept {
  switch (format) {
    case TSlotFormat::MP3:
      return ".mp3";
    case TSlotFormat::MP2:
      return ".mp2";
    case TSlotFormat::OGG:
      return ".ogg";
    case TSlotFormat::WMA:
    case TSlotFormat::WMAPro:
      return ".wma";
  }
  return ".mp3";
}

std::string BuildRelativeName(double start_time, bool flat, TSlotFormat format) {
  DateTimeParts p = DecodeDateTime(start_time);
  std::string base =
      Format("%04d-%02d-%02d-%02d-%02d-%02d", p.year, p.month, p.day, p.hour, p.minute, p.second);
  if (!flat) base = Format("%04d/%02d/%02d/", p.year, p.month, p.day) + base;
  return base + FormatExtension(format);
}

std::string WithNameSuffix(const std::string &relative_name, int n) {
  if (n < 2) return relative_name;
  size_t slash = relative_name.rfind('/');
  size_t dot = relative_name.rfind('.');
  // A dot inside the folder part is not an extension: "2026/10.x/name" with 3 gives
  // "2026/10.x/name-3".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = relative_name.size();
  return relative_name.substr(0, dot) + "-" + std::to_string(n) + relative_name.substr(dot);
}

std::string BuildFullPath(const std::string &folder, const std::string &relative_name) {
  // An empty folder yields "/" plus the name, a path from the root.
  if (!folder.empty() && folder.back() == '/') return folder + relative_name;
  return folder + "/" + relative_name;
}

std::string BuildEncoderCommandLine(const SlotConfiguration &config, const std::string &full_path) {
  const char *program = nullptr;
  std::string args;
  // The options go in unquoted, so the splitter may break them into any number of arguments.
  const char *options = config.EncoderOptions.c_str();
  // The path in double quotes, escaped so that the engine's splitter gives it back byte for
  // byte: a folder or name may hold quotes, backslashes and blanks.
  const std::string path = QuoteCommandArgument(full_path);
  switch (config.Format) {
    case TSlotFormat::MP3:
      program = "lame";
      // lame reads raw input with "-m m" as mono; "-a" makes it take the stereo input and
      // mix it down, so a mono file plays at the right speed.
      args = Format("--flush -m %s -r -s %d -b %d %s - %s",
                    config.Mode == TSlotMode::Mono ? "m -a" : ModeLetter(config.Mode),
                    config.ActiveSamplerate, config.Bitrate, options, path.c_str());
      break;
    case TSlotFormat::MP2:
      program = "twolame";
      args = Format("-m %s -r -s %d -b %d %s - %s", ModeLetter(config.Mode), config.ActiveSamplerate,
                    config.Bitrate, options, path.c_str());
      break;
    case TSlotFormat::OGG:
      program = "oggenc";
      // As for lame and twolame, "-" names standard input as the source of the raw samples. A mode
      // other than mono leaves an empty word in place of --downmix, so only extra blanks remain.
      args = Format("-r -R %d -b %d -m %d %s %s -o %s -", config.ActiveSamplerate, config.Bitrate, 16,
                    config.Mode == TSlotMode::Mono ? "--downmix" : "", options, path.c_str());
      break;
    case TSlotFormat::WMA:
    case TSlotFormat::WMAPro:
      // WMA and WMAPro leave here, so program is set whenever the name below needs it.
      return {};
  }
  const std::string &name = config.EncoderFilename.empty() ? std::string(program) : config.EncoderFilename;
  return QuoteCommandArgument(name) + " " + args;
}
