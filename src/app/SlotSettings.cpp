/*
 * Holds the settings dialog's rules as plain functions over SlotSettingsValues. ReadSlotSettings
 * fills the dialog from a slot under its Lock, and the device and bit-rate helpers feed the lists.
 * StoreSlotSettings then checks the values, compares them with the slot and writes them back under
 * the Lock. It reports through SlotSettingsChange what the controller must reopen.
 */
#include "app/SlotSettings.h"

#include <algorithm>
#include <climits>
#include <mutex>

#include "audio/bass.h"
#include "audio/devices/DeviceCatalogue.h"
#include "base/IniFile.h"
#include "base/Text.h"
#include "slots/TSlotInfo.h"

namespace {

constexpr int FORMAT_COUNT = 5;
constexpr int MODE_COUNT = 3;
// kbit/s rates offered for MP3 and Ogg Vorbis.
constexpr const char *KBPS_RATES[] = {"32",  "40",  "48",  "56",  "64",  "80",  "96",
                                      "112", "128", "160", "192", "224", "256", "320"};
// MPEG-1 Layer II at 44.1 and 48 kHz, as twolame takes them.
constexpr const char *MP2_RATES[] = {"32",  "48",  "56",  "64",  "80",  "96",  "112",
                                     "128", "160", "192", "224", "256", "320", "384"};
// One kbit counted as 1024 bits: B x 1024 / 8 x 3600 x 24 bytes a day.
constexpr long long BYTES_PER_KBPS_DAY = 11'059'200;
// 2^30 bytes, so the estimate is in GiB although the caption says GB.
constexpr long long GIB = 1LL << 30;

bool IsWma(int format_item) {
  return format_item == static_cast<int>(TSlotFormat::WMA) ||
         format_item == static_cast<int>(TSlotFormat::WMAPro);
}

// A box's text as a whole number; blanks around it are allowed.
bool WholeNumber(const std::string &text, int &value) {
  // Only spaces are trimmed; a text of nothing but spaces is not a number.
  size_t begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return false;
  size_t end = text.find_last_not_of(' ');
  return ParseInteger(text.substr(begin, end - begin + 1), value);
}

int Hold(int value, UpDownRange range) { return std::clamp(value, range.min, range.max); }

// An up-down position set from a stored number: its low 16 bits as a signed value, held
// within the range.
int LoadPosition(int value, UpDownRange range) {
  // A stored 65535 becomes -1 and is held at 1 in CLEANUP_DAYS_RANGE; 70000 keeps its low bits,
  // 4464.
  return Hold(static_cast<int16_t>(static_cast<uint16_t>(value)), range);
}

}  // namespace

const std::vector<std::string> &FormatCaptions() {
  static const std::vector<std::string> captions{"MP3 (lame)", "MP2 (twolame)", "Ogg Vorbis (oggenc)", "WMA",
                                                 "WMA Pro"};
  return captions;
}

const std::vector<std::string> &ModeCaptions() {
  static const std::vector<std::string> captions{"Mono", "Stereo", "Joint stereo"};
  return captions;
}

const std::vector<std::string> &SamplerateItems() {
  static const std::vector<std::string> items{"8000", "11025", "16000", "22050", "32000", "44100", "48000"};
  return items;
}

SlotSettingsValues ReadSlotSettings(const TSlotInfo &slot) {
  // Other threads change these texts under the same Lock, so they are copied while it is held.
  std::lock_guard g{slot.Lock};
  SlotSettingsValues v;
  v.Name = slot.Name;
  v.Source = slot.Source;
  v.DeviceItem = DevicePosition(slot.Device);
  v.StreamURL = slot.StreamURL;
  v.NominalLevel = LoadPosition(slot.NominalLevel, NOMINAL_LEVEL_RANGE);
  v.RecordDelay = LoadPosition(slot.RecordDelay, RECORD_DELAY_RANGE);
  v.Use16Bit = slot.Use16Bit;
  v.FormatItem = static_cast<int>(slot.Format);
  v.Bitrate = std::to_string(slot.Bitrate);
  v.ModeItem = static_cast<int>(slot.Mode);
  v.Samplerate = std::to_string(slot.Samplerate);
  v.EncoderOptions = slot.EncoderOptions;
  v.EncoderFilename = slot.EncoderFilename;
  v.Folder = slot.Folder;
  v.FlatFilenames = slot.FlatFilenames;
  v.NoAutoRotate = slot.NoAutoRotate;
  v.CueSheet = slot.CueSheet;
  v.CleanupDaysEnabled = slot.CleanupDaysEnabled;
  v.CleanupDays = LoadPosition(slot.CleanupDays, CLEANUP_DAYS_RANGE);
  v.CleanupSpaceEnabled = slot.CleanupSpaceEnabled;
  v.CleanupSpace = LoadPosition(slot.CleanupSpace, CLEANUP_SPACE_RANGE);
  return v;
}

std::vector<std::string> DeviceItems() {
  std::vector<std::string> items;
  for (const auto &entry : DeviceList()) items.push_back(entry.device->Name);
  return items;
}

int DevicePosition(const std::string &key) {
  // The same first match as FindDevice.
  const auto &list = DeviceList();
  // The first match wins when keys differ only in case.
  for (size_t i = 0; i < list.size(); i++)
    if (EqualNoCase(list[i].key, key)) return static_cast<int>(i);
  return -1;
}

std::string DeviceKeyAt(int item) {
  const auto &list = DeviceList();
  return item >= 0 && static_cast<size_t>(item) < list.size() ? list[item].key : std::string();
}

std::string DeviceKind(int item) {
  const std::string key = DeviceKeyAt(item);
  // The key's prefix keeps the historical family name; the page shows the backend behind it.
  const auto has_prefix = [&key](std::string_view prefix) {
    return EqualNoCase(std::string_view(key).substr(0, prefix.size()), prefix);
  };
  // Maps each key prefix to the name the page shows; any other prefix gives an empty text.
  if (has_prefix("WDM:")) return "ALSA";
  if (has_prefix("ASIO:")) return "JACK";
  if (has_prefix("WASAPI:")) return "PulseAudio";
  return "";
}

bool DeviceHasControlPanel(int item) {
  const auto &list = DeviceList();
  return item >= 0 && static_cast<size_t>(item) < list.size() && list[item].device->HasControlPanel();
}

void ShowDeviceControlPanel(int item) {
  const auto &list = DeviceList();
  if (item >= 0 && static_cast<size_t>(item) < list.size()) list[item].device->ShowControlPanel();
}

BitrateList FormatBitrates(int format_item, int mode_item, int stored_samplerate) {
  BitrateList result;
  if (format_item == static_cast<int>(TSlotFormat::MP3) ||
      format_item == static_cast<int>(TSlotFormat::OGG)) {
    result.change = BitrateListChange::Replace;
    result.items.assign(std::begin(KBPS_RATES), std::end(KBPS_RATES));
    return result;
  }
  // MP2 and unknown formats return Keep with no items, so the box stays as it is.
  if (!IsWma(format_item)) return result;
  const DWORD channels = mode_item == static_cast<int>(TSlotMode::Mono) ? 1 : 2;
  const DWORD flags =
      format_item == static_cast<int>(TSlotFormat::WMA) ? BASS_WMA_ENCODE_STANDARD : BASS_WMA_ENCODE_PRO;
  // The returned rates run up to a terminating 0, which ends the loop below.
  const DWORD *rates = BASS_WMA_EncodeGetRates(static_cast<DWORD>(stored_samplerate), channels, flags);
  // A null result, when the encoder lists no rates, tells the dialog to clear the list and show
  // WMA_NOT_SUPPORTED.
  if (!rates) {
    result.change = BitrateListChange::NoWmaRates;
    return result;
  }
  result.change = BitrateListChange::Replace;
  for (const DWORD *r = rates; *r; ++r) result.items.push_back(std::to_string(*r));
  return result;
}

std::vector<std::string> OpeningBitrates(int format_item) {
  if (format_item != static_cast<int>(TSlotFormat::MP2)) return {};
  return {std::begin(MP2_RATES), std::end(MP2_RATES)};
}

std::string SpaceEstimateCaption(const std::string &bitrate_text, int format_item,
                                 const std::string &days_text) {
  int bitrate = 0;
  if (!WholeNumber(bitrate_text, bitrate)) bitrate = 0;
  // A negative rate is no rate either.
  if (bitrate <= 0 || (IsWma(format_item) && bitrate < 100)) return "days";
  // 128000 bit/s becomes 128 and then follows the kbit/s arithmetic.
  if (IsWma(format_item)) bitrate /= 1000;
  int days = 0;
  if (!WholeNumber(days_text, days)) days = 0;
  // In 128 bits: a typed rate and day count near the 32-bit limits overflow 64.
  __int128 gib = static_cast<__int128>(bitrate) * BYTES_PER_KBPS_DAY * days / GIB;
  // The clamp keeps the value within long long before the conversion.
  long long shown = static_cast<long long>(std::clamp<__int128>(gib, LLONG_MIN, LLONG_MAX));
  return "days (~" + std::to_string(shown) + " GB)";
}

int UpDownPosition(const std::string &text, int position, UpDownRange range) noexcept {
  int value = 0;
  // Any exception from the parse leaves the position unchanged, which keeps the function noexcept.
  try {
    if (!WholeNumber(text, value)) return position;
  } catch (...) {
    return position;
  }
  // "99" in RECORD_DELAY_RANGE gives 60; "-5" gives 0.
  return Hold(value, range);
}

std::string CheckSlotSettings(const SlotSettingsValues &values) {
  int bitrate = 0;
  // " 128 " passes because spaces are trimmed; "0", "-3" and "" do not.
  if (WholeNumber(values.Bitrate, bitrate) && bitrate > 0) return {};
  return "The bit rate \"" + values.Bitrate + "\" is not a whole number above 0.";
}

SlotSettingsChange CompareSlotSettings(const TSlotInfo &slot, const SlotSettingsValues &values) {
  std::lock_guard g{slot.Lock};
  SlotSettingsChange change;
  // The device is compared by its key at the chosen position, case-sensitively; -1 compares as an
  // empty key.
  change.InputChanged = values.Source != slot.Source || DeviceKeyAt(values.DeviceItem) != slot.Device ||
                        values.StreamURL != slot.StreamURL;
  int bitrate = 0;
  // A bit rate that does not parse counts as changed. Name, levels, delay, sample rate, cue sheet
  // and the cleanup settings are not compared and never set either flag.
  change.EncoderChanged =
      values.Folder != slot.Folder || values.FlatFilenames != slot.FlatFilenames ||
      values.FormatItem != static_cast<int>(slot.Format) || !WholeNumber(values.Bitrate, bitrate) ||
      bitrate != slot.Bitrate || values.ModeItem != static_cast<int>(slot.Mode) ||
      values.EncoderOptions != slot.EncoderOptions || values.EncoderFilename != slot.EncoderFilename;
  return change;
}

std::string StoreSlotSettings(TSlotInfo &slot, const SlotSettingsValues &values, SlotSettingsChange &change) {
  std::string problem = CheckSlotSettings(values);
  if (!problem.empty()) return problem;
  // CompareSlotSettings takes the slot's Lock itself and runs here, before this function takes the
  // Lock below.
  change = CompareSlotSettings(slot, values);
  int bitrate = 0;
  // The check above has already proved the bit rate parses and is above 0.
  WholeNumber(values.Bitrate, bitrate);
  // Web threads copy the texts under Lock; the pump and stream threads read only atomics.
  std::lock_guard g{slot.Lock};
  slot.Name = values.Name;
  slot.Source = values.Source;
  slot.Device = DeviceKeyAt(values.DeviceItem);
  slot.StreamURL = values.StreamURL;
  // The hold keeps the level within -100..0, so the 16-bit cast cannot wrap.
  slot.NominalLevel = static_cast<int16_t>(Hold(values.NominalLevel, NOMINAL_LEVEL_RANGE));
  slot.RecordDelay = Hold(values.RecordDelay, RECORD_DELAY_RANGE);
  slot.Use16Bit = values.Use16Bit;
  // An index outside the format list keeps the stored format; the mode below does the same.
  if (values.FormatItem >= 0 && values.FormatItem < FORMAT_COUNT)
    slot.Format = static_cast<TSlotFormat>(values.FormatItem);
  slot.Bitrate = bitrate;
  if (values.ModeItem >= 0 && values.ModeItem < MODE_COUNT)
    slot.Mode = static_cast<TSlotMode>(values.ModeItem);
  // A rate of 0 or less would leave the slot without an audio chain at the next start.
  int samplerate = 0;
  if (WholeNumber(values.Samplerate, samplerate) && samplerate > 0) slot.Samplerate = samplerate;
  slot.EncoderOptions = values.EncoderOptions;
  slot.EncoderFilename = values.EncoderFilename;
  slot.Folder = values.Folder;
  slot.FlatFilenames = values.FlatFilenames;
  slot.NoAutoRotate = values.NoAutoRotate;
  slot.CueSheet = values.CueSheet;
  slot.CleanupDaysEnabled = values.CleanupDaysEnabled;
  slot.CleanupDays = Hold(values.CleanupDays, CLEANUP_DAYS_RANGE);
  slot.CleanupSpaceEnabled = values.CleanupSpaceEnabled;
  slot.CleanupSpace = Hold(values.CleanupSpace, CLEANUP_SPACE_RANGE);
  return {};
}
