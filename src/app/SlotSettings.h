#pragma once
// The rules of the slot settings dialog, without a window: what its controls show when it
// opens, the device list, the bit-rate list of each format, the space estimate, the ranges
// of its up-downs, the check before OK and what OK stores and reports. The desktop dialog
// (TConfigureSlotForm) reads its widgets into SlotSettingsValues and calls these; a web form
// can call the same. Main thread only: they read the device catalogue and edit a slot.

#include <string>
#include <vector>

#include "slots/SlotConfiguration.h"

class TSlotInfo;

// The range of an up-down; its position is a 16-bit signed value within it.
struct UpDownRange {
  int min;
  int max;
};
// dB relative to full scale; -100 (or below) draws no mark on the meters.
constexpr UpDownRange NOMINAL_LEVEL_RANGE{-100, 0};
// Seconds; the engine's delay line takes at most a minute.
constexpr UpDownRange RECORD_DELAY_RANGE{0, 60};
constexpr UpDownRange CLEANUP_DAYS_RANGE{1, 32767};
// GiB to keep free.
constexpr UpDownRange CLEANUP_SPACE_RANGE{0, 32767};

// The captions of the format box's items in TSlotFormat order and of the mode box's items
// in TSlotMode order (the item index is the stored value), and the sample rates (Hz) the
// sample-rate box offers; another rate may be typed.
const std::vector<std::string> &FormatCaptions();
const std::vector<std::string> &ModeCaptions();
const std::vector<std::string> &SamplerateItems();

// The text the dialog shows when the WMA encoder lists no bit rates (both WMA formats).
constexpr const char *WMA_NOT_SUPPORTED =
    "WMA Pro is not supported on your system. Please check if the necessary codecs are installed.";

// The controls of the dialog as values: texts as they stand in their boxes, item indexes of
// the lists (-1: no item), positions of the up-downs.
struct SlotSettingsValues {
  std::string Name;
  TSlotSource Source = TSlotSource::None;  // the selected radio button
  int DeviceItem = -1;                     // position in DeviceList
  std::string StreamURL;
  int NominalLevel = 0;
  int RecordDelay = 0;
  bool Use16Bit = false;
  int FormatItem = 0;  // TSlotFormat order
  std::string Bitrate;
  int ModeItem = 1;  // TSlotMode order
  std::string Samplerate;
  std::string EncoderOptions;
  std::string EncoderFilename;
  std::string Folder;
  bool FlatFilenames = false;
  bool NoAutoRotate = false;
  bool CueSheet = false;
  bool CleanupDaysEnabled = true;
  int CleanupDays = 365;
  bool CleanupSpaceEnabled = true;
  int CleanupSpace = 5;
};

// What the dialog shows when it opens for slot: its texts and switches, the device's
// position, the numbers as decimal texts, the up-down positions from the low 16 bits of each
// number, held within their ranges.
SlotSettingsValues ReadSlotSettings(const TSlotInfo &slot);

// The device box's items: the Name of every DeviceList entry, in list order.
std::vector<std::string> DeviceItems();
// The position of the first DeviceList entry whose key equals key, letters compared without
// regard to case (as FindDevice); -1 when none does.
int DevicePosition(const std::string &key);
// The key of the entry at item; empty for -1 or a position outside the list.
std::string DeviceKeyAt(int item);
// What kind of input the device at item is, in the words of this system: "ALSA", "JACK" or
// "PulseAudio"; empty for a position outside the list.
std::string DeviceKind(int item);
// Whether the device at item has a control panel (the JACK control program of an ASIO pair).
bool DeviceHasControlPanel(int item);
// Opens the control panel of the device at item. Throws std::runtime_error ("ASIOInit: %s")
// when the card cannot be initialised.
void ShowDeviceControlPanel(int item);

// What a change of format does to the bit-rate list.
enum class BitrateListChange {
  Replace,     // the items become `items`
  Keep,        // MP2, or no format: the list stays as it is
  NoWmaRates,  // the WMA encoder lists nothing: clear the list and show WMA_NOT_SUPPORTED
};
struct BitrateList {
  BitrateListChange change = BitrateListChange::Keep;
  std::vector<std::string> items;
};
// The bit-rate list for a change to format_item: the kbit/s list for MP3 and OGG, the WMA
// encoder's rates in bit/s for WMA and WMA Pro, asked for with the slot's stored sample rate
// (not the text in the box) and 1 channel for mono (mode_item 0), else 2.
BitrateList FormatBitrates(int format_item, int mode_item, int stored_samplerate);
// The list the box holds before the first change of format runs: twolame's rates for MP2
// (whose change leaves the list alone), nothing for the others.
std::vector<std::string> OpeningBitrates(int format_item);

// The caption beside the cleanup days: "days", or "days (~%d GB)" with the GiB that
// days_text days take at bitrate_text (kbit/s; bit/s for the WMA formats, where a rate below
// 100 shows just "days"). A text that is not a whole number counts as 0.
std::string SpaceEstimateCaption(const std::string &bitrate_text, int format_item,
                                 const std::string &days_text);

// An up-down's position after its box changed to text: the whole number held within range,
// or position when the text is none.
int UpDownPosition(const std::string &text, int position, UpDownRange range) noexcept;

// OK's result: whether the input and whether the settings that shape the next file changed.
struct SlotSettingsChange {
  bool InputChanged = false;
  bool EncoderChanged = false;
};
// What is wrong with the values before anything is stored: the bit rate must be a whole
// number above 0. Empty when OK may store.
std::string CheckSlotSettings(const SlotSettingsValues &values);
// Compares the values with the slot (texts exactly, case counts).
SlotSettingsChange CompareSlotSettings(const TSlotInfo &slot, const SlotSettingsValues &values);
// OK: checks the values, and only when they pass compares and stores them into slot's
// configuration (the texts other threads read under the slot's Lock). A sample rate that is
// not a whole number above 0 keeps the stored one. Returns the check's message (nothing
// stored) or an empty text with change filled in. Opens no input and starts no file: the
// controller reacts to change (SlotController::ApplySettings).
std::string StoreSlotSettings(TSlotInfo &slot, const SlotSettingsValues &values, SlotSettingsChange &change);
