/*
 * Stores a slot's settings in its ini section and gives the texts of the three enumerations.
 * ReadConfiguration fills every field from the file, with defaults, and keeps the IniFile pointer
 * that WriteConfiguration needs later; without a prior read, WriteConfiguration writes nothing.
 * Reading maps an unknown text to a fixed fallback, and writing then stores that fallback's text,
 * so a value that was not understood is not kept.
 */
#include "slots/SlotConfiguration.h"

#include "base/IniFile.h"
#include "base/Paths.h"

namespace {

// Each table is indexed by the enumeration's underlying value, so its order must match the order
// of the enumerators.
constexpr const char *SOURCE_TEXTS[] = {"None", "Soundcard", "Stream"};
constexpr const char *FORMAT_TEXTS[] = {"mp3", "mp2", "ogg", "wma", "wmapro"};
constexpr const char *MODE_TEXTS[] = {"mono", "stereo", "jointstereo"};

const char *OnOff(bool value) { return value ? "on" : "off"; }

}  // namespace

const char *SourceText(TSlotSource source) noexcept { return SOURCE_TEXTS[static_cast<int>(source)]; }
const char *FormatText(TSlotFormat format) noexcept { return FORMAT_TEXTS[static_cast<int>(format)]; }
const char *ModeText(TSlotMode mode) noexcept { return MODE_TEXTS[static_cast<int>(mode)]; }

std::string DefaultSlotFolder(const std::string &name) {
  // A slot named "Morning" gets the music folder, then "Tessaret/Morning".
  return IncludeTrailingDelimiter(UserMusicFolder()) + "Tessaret/" + name;
}

std::string SlotConfiguration::SectionName() const { return "Slot" + std::to_string(Index); }

void SlotConfiguration::ReadConfiguration(IniFile &settings, int index) {
  Settings = &settings;
  Index = index;
  const std::string s = SectionName();
  // Only the exact text "on" is true: "On", "yes" or "1" all read as off.
  auto on = [&](const char *key, const char *def) { return settings.ReadString(s, key, def) == "on"; };

  Samplerate = settings.ReadInteger(s, "Samplerate", 44100);
  ActiveSamplerate = Samplerate;
  // The section of index 0 is "Slot0", but its default name is "Slot 1".
  Name = settings.ReadString(s, "Name", "Slot " + std::to_string(index + 1));
  Enabled = on("Enabled", "on");
  std::string source = settings.ReadString(s, "Source", "");
  // Anything but the two exact texts, an empty or absent key included, gives None.
  Source = source == "Soundcard" ? TSlotSource::Soundcard
           : source == "Stream"  ? TSlotSource::Stream
                                 : TSlotSource::None;
  Device = settings.ReadString(s, "Device", "");
  Use16Bit = on("16bit", "off");
  ASIOWorkaround = on("ASIOWorkaround", "off");
  // Kept in 16 bits: the low 16 bits of the number, taken as a signed value.
  NominalLevel = static_cast<int16_t>(static_cast<uint16_t>(settings.ReadInteger(s, "NominalLevel", 0)));
  StreamURL = settings.ReadString(s, "StreamURL", "");
  // Only the exact "off" gives up the check: a mistyped value keeps the recording safe.
  VerifyCertificates = settings.ReadString(s, "VerifyCertificates", "on") != "off";
  RecordDelay = settings.ReadInteger(s, "RecordDelay", 0);
  std::string format = settings.ReadString(s, "Format", "mp3");
  Format = TSlotFormat::MP3;
  // Matching is exact and case-sensitive: "MP3" or an unknown text keeps MP3.
  for (int i = 0; i < 5; i++)
    if (format == FORMAT_TEXTS[i]) Format = static_cast<TSlotFormat>(i);
  // The default folder follows the Name just read, so Name must be read before it.
  Folder = settings.ReadString(s, "Folder", DefaultSlotFolder(Name));
  FlatFilenames = on("FlatFilenames", "off");
  NoAutoRotate = on("NoAutoRotate", "off");
  CueSheet = on("CueSheet", "off");
  Bitrate = settings.ReadInteger(s, "Bitrate", 128);
  // Any text but the three (and an absent key, which reads as "stereo") gives Mono.
  std::string mode = settings.ReadString(s, "Mode", "stereo");
  Mode = TSlotMode::Mono;
  for (int i = 0; i < 3; i++)
    if (mode == MODE_TEXTS[i]) Mode = static_cast<TSlotMode>(i);
  EncoderOptions = settings.ReadString(s, "EncoderOptions", "");
  EncoderFilename = settings.ReadString(s, "EncoderFilename", "");
  CleanupDaysEnabled = on("CleanupDaysEnabled", "on");
  CleanupDays = settings.ReadInteger(s, "CleanupDays", 365);
  CleanupSpaceEnabled = on("CleanupSpaceEnabled", "on");
  CleanupSpace = settings.ReadInteger(s, "CleanupSpace", 5);
  SilenceThreshold = settings.ReadInteger(s, "SilenceThreshold", 0);
  SilenceAlarm = settings.ReadInteger(s, "SilenceAlarm", 0);
}

void SlotConfiguration::WriteConfiguration() const {
  if (!Settings) return;
  IniFile &f = *Settings;
  const std::string s = SectionName();
  f.WriteString(s, "Enabled", OnOff(Enabled));
  f.WriteString(s, "Name", Name);
  f.WriteString(s, "Folder", Folder);
  f.WriteString(s, "FlatFilenames", OnOff(FlatFilenames));
  f.WriteString(s, "NoAutoRotate", OnOff(NoAutoRotate));
  f.WriteString(s, "CueSheet", OnOff(CueSheet));
  f.WriteString(s, "Source", SourceText(Source));
  f.WriteString(s, "Device", Device);
  f.WriteString(s, "16bit", OnOff(Use16Bit));
  f.WriteInteger(s, "NominalLevel", NominalLevel);
  f.WriteString(s, "StreamURL", StreamURL);
  f.WriteString(s, "VerifyCertificates", OnOff(VerifyCertificates));
  f.WriteInteger(s, "RecordDelay", RecordDelay);
  f.WriteString(s, "Format", FormatText(Format));
  f.WriteInteger(s, "Bitrate", Bitrate);
  // The stored Samplerate is written, not ActiveSamplerate, so a change to ActiveSamplerate alone
  // is never saved.
  f.WriteInteger(s, "Samplerate", Samplerate);
  f.WriteString(s, "Mode", ModeText(Mode));
  f.WriteString(s, "EncoderOptions", EncoderOptions);
  f.WriteString(s, "EncoderFilename", EncoderFilename);
  f.WriteString(s, "CleanupDaysEnabled", OnOff(CleanupDaysEnabled));
  f.WriteInteger(s, "CleanupDays", CleanupDays);
  f.WriteString(s, "CleanupSpaceEnabled", OnOff(CleanupSpaceEnabled));
  f.WriteInteger(s, "CleanupSpace", CleanupSpace);
  f.WriteInteger(s, "SilenceThreshold", SilenceThreshold);
  f.WriteInteger(s, "SilenceAlarm", SilenceAlarm);
}
