#pragma once
#include <atomic>
#include <cstdint>
#include <string>

class IniFile;

enum class TSlotSource : uint8_t { None, Soundcard, Stream };
enum class TSlotFormat : uint8_t { MP3, MP2, OGG, WMA, WMAPro };
enum class TSlotMode : uint8_t { Mono, Stereo, JointStereo };

// The stored texts of the three enumerations ("None", "mp3", "stereo", ...).
const char *SourceText(TSlotSource source) noexcept;
const char *FormatText(TSlotFormat format) noexcept;
const char *ModeText(TSlotMode mode) noexcept;

// A slot's configuration record: its [Slot%d] section of the settings file. Read once
// when the slot is created, edited in memory by the settings dialog and Start/Stop, and
// written back when the slot is destroyed. Texts that other threads read (Name, Folder,
// StreamURL) are changed under the slot's Lock and read there as copies.
struct SlotConfiguration {
  IniFile *Settings = nullptr;  // not owned
  int Index = 0;
  std::atomic<bool> Enabled{true};  // read by the web server's threads
  std::string Name;
  std::string Folder;
  bool FlatFilenames = false;
  std::atomic<bool> CueSheet{false};  // read by the thread that handles a stream title
  bool NoAutoRotate = false;
  int Samplerate = 44100;        // the stored value, written back at the end
  int ActiveSamplerate = 44100;  // the rate the audio chain was built with
  TSlotSource Source = TSlotSource::None;
  int RecordDelay = 0;
  std::string Device;
  bool Use16Bit = false;
  bool ASIOWorkaround = false;
  int16_t NominalLevel = 0;
  std::string StreamURL;
  // Whether the stream's https certificate is checked ("off" exactly switches it off).
  std::atomic<bool> VerifyCertificates{true};
  TSlotFormat Format = TSlotFormat::MP3;
  int Bitrate = 128;
  TSlotMode Mode = TSlotMode::Stereo;
  std::string EncoderOptions;
  std::string EncoderFilename;
  int CleanupDays = 365;
  bool CleanupDaysEnabled = true;
  int CleanupSpace = 5;
  bool CleanupSpaceEnabled = true;
  std::atomic<int> SilenceThreshold{0};  // read by the pump thread
  // Seconds of silence (or of a lost input) before the slot's alarm goes off; 0 or less: no
  // alarm. Read by the web server's threads.
  std::atomic<int> SilenceAlarm{0};

  // The section name "Slot%d" of this slot.
  std::string SectionName() const;
  // Reads the section in the order of its keys, with every default and fallback.
  void ReadConfiguration(IniFile &settings, int index);
  // Writes the section back (every key but ASIOWorkaround, which keeps what the file holds).
  void WriteConfiguration() const;
};

// The default folder of a slot named name: the user's music folder, "/", "Tessaret/", name.
std::string DefaultSlotFolder(const std::string &name);
