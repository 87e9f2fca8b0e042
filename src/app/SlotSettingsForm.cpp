/*
 * Translates a slot's settings to and from the web form's texts, driven by one table of fields.
 * Each Field pairs a settings key with a kind that picks its conversion, a member pointer into
 * SlotSettingsValues and, for numbers, a range. FieldText renders a field as the file stores it,
 * and TakeField checks one sent text and writes it into the values or returns a refusal.
 * TakeSettingsFields runs the sent fields through the table against a copy of what the form opened
 * with, then applies the format check and the whole-form check. The document builders wrap the
 * same texts with choice lists, ranges, bit rates and the space estimate.
 */
#include "app/SlotSettingsForm.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstring>
#include <stdexcept>

#include "base/IniFile.h"
#include "slots/TSlotInfo.h"

namespace {

using Values = SlotSettingsValues;

// Picks the conversion in FieldText and TakeField: Text, Address, Folder, Program, Samplerate and
// Bitrate use the string member, Switch uses the bool, Number uses the int, and Source, Device,
// Format and Mode use fixed members of Values instead of a pointer.
enum class FieldKind {
  Text,
  Source,
  Device,
  Address,
  Switch,
  Number,
  Bitrate,
  Samplerate,
  Format,
  Mode,
  Program,
  Folder
};

// Only the member pointer that the kind uses is set and the others stay null. range is filled only
// for Number fields, and SlotSettingsDocument reports ranges from those fields alone.
struct Field {
  const char *name;
  FieldKind kind;
  std::string Values::*text = nullptr;
  bool Values::*flag = nullptr;
  int Values::*number = nullptr;
  UpDownRange range{};
};

// In the order of the dialog's groups: general, input, output, cleanup.
const Field FIELDS[] = {
    {"Name", FieldKind::Text, &Values::Name},
    {"NominalLevel", FieldKind::Number, nullptr, nullptr, &Values::NominalLevel, NOMINAL_LEVEL_RANGE},
    {"RecordDelay", FieldKind::Number, nullptr, nullptr, &Values::RecordDelay, RECORD_DELAY_RANGE},
    {"Source", FieldKind::Source},
    {"Device", FieldKind::Device},
    {"StreamURL", FieldKind::Address, &Values::StreamURL},
    {"16bit", FieldKind::Switch, nullptr, &Values::Use16Bit},
    {"Samplerate", FieldKind::Samplerate, &Values::Samplerate},
    {"Folder", FieldKind::Folder, &Values::Folder},
    {"FlatFilenames", FieldKind::Switch, nullptr, &Values::FlatFilenames},
    {"NoAutoRotate", FieldKind::Switch, nullptr, &Values::NoAutoRotate},
    {"CueSheet", FieldKind::Switch, nullptr, &Values::CueSheet},
    {"Format", FieldKind::Format},
    {"Bitrate", FieldKind::Bitrate, &Values::Bitrate},
    {"Mode", FieldKind::Mode},
    {"EncoderOptions", FieldKind::Text, &Values::EncoderOptions},
    {"EncoderFilename", FieldKind::Program, &Values::EncoderFilename},
    {"CleanupDaysEnabled", FieldKind::Switch, nullptr, &Values::CleanupDaysEnabled},
    {"CleanupDays", FieldKind::Number, nullptr, nullptr, &Values::CleanupDays, CLEANUP_DAYS_RANGE},
    {"CleanupSpaceEnabled", FieldKind::Switch, nullptr, &Values::CleanupSpaceEnabled},
    {"CleanupSpace", FieldKind::Number, nullptr, nullptr, &Values::CleanupSpace, CLEANUP_SPACE_RANGE},
};

// Keys of a slot's section that the dialog has no control for either.
constexpr const char *NOT_IN_FORM[] = {"Enabled", "ASIOWorkaround", "SilenceThreshold", "VerifyCertificates"};

// Bounds for ItemOf's scan and for FieldText's check of FormatItem and ModeItem; an index outside
// 0..count-1 shows as an empty text.
constexpr int FORMAT_COUNT = 5;
constexpr int MODE_COUNT = 3;

// The comparison ignores case, so "folder" and "FOLDER" both find the Folder field.
bool SameName(const std::string &a, const char *b) { return strcasecmp(a.c_str(), b) == 0; }

std::string Quoted(const std::string &text) { return "\"" + text + "\""; }

// Gives the text that TakeField would accept back unchanged, which TakeSettingsFields relies on to
// skip untouched fields. Device shows as the selected device's key.
std::string FieldText(const Field &f, const Values &v) {
  switch (f.kind) {
    case FieldKind::Switch:
      return v.*f.flag ? "on" : "off";
    case FieldKind::Number:
      return std::to_string(v.*f.number);
    case FieldKind::Source:
      return SourceText(v.Source);
    case FieldKind::Device:
      return DeviceKeyAt(v.DeviceItem);
    case FieldKind::Format:
      return v.FormatItem >= 0 && v.FormatItem < FORMAT_COUNT
                 ? FormatText(static_cast<TSlotFormat>(v.FormatItem))
                 : "";
    case FieldKind::Mode:
      return v.ModeItem >= 0 && v.ModeItem < MODE_COUNT ? ModeText(static_cast<TSlotMode>(v.ModeItem)) : "";
    default:
      return v.*f.text;
  }
}

// The item of text among count stored texts; -1 for none (case counts, as in the file).
template <typename Enum>
int ItemOf(const std::string &text, int count, const char *(*name)(Enum) noexcept) {
  // Tries enum values 0..count-1 in order, so it assumes the enum's values run densely from 0 in
  // the same order as the stored texts; the first match wins.
  for (int i = 0; i < count; i++)
    if (text == name(static_cast<Enum>(i))) return i;
  return -1;
}

// Bytes are read as unsigned so UTF-8 bytes above 0x7F pass; anything below space, and DEL, counts
// as a control character.
bool HasControlCharacter(const std::string &text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

bool IsStreamAddress(const std::string &text) {
  for (const char *scheme : {"http://", "https://"}) {
    size_t n = std::strlen(scheme);
    if (text.size() > n && strncasecmp(text.c_str(), scheme, n) == 0)
      return text.find(' ') == std::string::npos;
  }
  return false;
}

// Takes one field's text into values; the reason it cannot, or empty.
std::string TakeField(const Field &f, const std::string &text, Values &v) {
  // Every field is checked for length and control characters before its kind is considered,
  // including switches and numbers.
  const std::string name = f.name;
  // Only Name has the shorter limit: a 201-character name gives "Name is longer than 200
  // characters.", while other fields may run to 4096.
  const size_t limit =
      f.kind == FieldKind::Text && f.text == &Values::Name ? MAX_NAME_LENGTH : MAX_TEXT_LENGTH;
  if (text.size() > limit) return name + " is longer than " + std::to_string(limit) + " characters.";
  // One entry per line in the settings file; a line break would be lost there.
  if (HasControlCharacter(text)) return name + " must not contain control characters (line breaks, tabs).";
  // Shared by the Number and Samplerate cases, which both parse into it.
  int number = 0;
  switch (f.kind) {
    case FieldKind::Text:
      v.*f.text = text;
      return "";
    // An empty address is accepted and clears the stored address.
    case FieldKind::Address:
      if (!text.empty() && !IsStreamAddress(text))
        return "StreamURL must be an http:// or https:// address without blanks (or empty), not " +
               Quoted(text) + ".";
      v.*f.text = text;
      return "";
    // A path that does not exist yet passes, because only a successful stat of something other
    // than a directory refuses it.
    case FieldKind::Folder: {
      if (text.empty() || text[0] != '/')
        return "Folder must be an absolute path (beginning with \"/\"), not " + Quoted(text) + ".";
      struct stat st {};
      if (::stat(text.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        return "Folder " + Quoted(text) + " is a file, not a folder.";
      v.*f.text = text;
      return "";
    }
    // Always refused, but TakeSettingsFields only gets here when the sent text differs from what
    // the form opened with, so resending the current program is accepted.
    case FieldKind::Program:
      return "EncoderFilename (the encoder program) is changed only in the desktop window's settings dialog "
             "or "
             "in the settings file, not from the web interface.";
    // Only lowercase "on" and "off" are accepted; "On" is refused.
    case FieldKind::Switch:
      if (text != "on" && text != "off") return name + " must be on or off, not " + Quoted(text) + ".";
      v.*f.flag = text == "on";
      return "";
    // Both ends of the range are allowed.
    case FieldKind::Number:
      if (!ParseInteger(text, number) || number < f.range.min || number > f.range.max)
        return name + " must be a whole number from " + std::to_string(f.range.min) + " to " +
               std::to_string(f.range.max) + ", not " + Quoted(text) + ".";
      v.*f.number = number;
      return "";
    case FieldKind::Samplerate:
      if (!ParseInteger(text, number) || number < SAMPLERATE_RANGE.min || number > SAMPLERATE_RANGE.max)
        return "Samplerate must be a whole number of Hz from " + std::to_string(SAMPLERATE_RANGE.min) +
               " to " + std::to_string(SAMPLERATE_RANGE.max) + ", not " + Quoted(text) + ".";
      // Stored as the decimal text of the parsed number rather than the text as sent, so the
      // stored value is always in canonical form.
      v.*f.text = std::to_string(number);
      return "";
    case FieldKind::Bitrate:
      // The dialog's check before OK (CheckSlotSettings) runs once every field is in.
      v.*f.text = text;
      return "";
    case FieldKind::Source: {
      // Three sources, matching the None, Soundcard and Stream named in the refusal.
      int item = ItemOf<TSlotSource>(text, 3, SourceText);
      if (item < 0) return "Source must be None, Soundcard or Stream, not " + Quoted(text) + ".";
      v.Source = static_cast<TSlotSource>(item);
      return "";
    }
    case FieldKind::Device: {
      // An empty key selects no device and is stored as -1; any other key must be found by
      // DevicePosition.
      int item = text.empty() ? -1 : DevicePosition(text);
      if (!text.empty() && item < 0)
        return "Device: no capture device has the key " + Quoted(text) + " (the list is /ws/devices).";
      v.DeviceItem = item;
      return "";
    }
    case FieldKind::Format: {
      int item = ItemOf<TSlotFormat>(text, FORMAT_COUNT, FormatText);
      if (item < 0) return "Format must be mp3, mp2, ogg, wma or wmapro, not " + Quoted(text) + ".";
      v.FormatItem = item;
      return "";
    }
    case FieldKind::Mode: {
      int item = ItemOf<TSlotMode>(text, MODE_COUNT, ModeText);
      if (item < 0) return "Mode must be mono, stereo or jointstereo, not " + Quoted(text) + ".";
      v.ModeItem = item;
      return "";
    }
  }
  return "";
}

// A JSON array of the given strings, kept in order.
JsonValue Strings(const std::vector<std::string> &items) {
  JsonValue list = JsonValue::Array();
  for (const std::string &item : items) list.Add(JsonValue::String(item));
  return list;
}

// The i-th caption is paired with the stored text of item i, so captions must come in enum order.
// "Value" is the text TakeField expects back for Format or Mode.
JsonValue Choices(const std::vector<std::string> &captions, const char *(*text)(int)) {
  JsonValue list = JsonValue::Array();
  for (size_t i = 0; i < captions.size(); i++) {
    JsonValue item = JsonValue::Object();
    item.Set("Value", JsonValue::String(text(static_cast<int>(i))));
    item.Set("Caption", JsonValue::String(captions[i]));
    list.Add(std::move(item));
  }
  return list;
}

// These adapt the enum-taking name functions to the int signature that Choices calls.
const char *FormatAt(int i) { return FormatText(static_cast<TSlotFormat>(i)); }
const char *ModeAt(int i) { return ModeText(static_cast<TSlotMode>(i)); }

// NoWmaRates shows as "unsupported" and is the only change that carries WMA_NOT_SUPPORTED as
// Message. WMA and WMAPro rates are labelled bit/s, and every other format kbit/s.
JsonValue BitratesOf(const BitrateList &list, int format_item) {
  JsonValue doc = JsonValue::Object();
  doc.Set("Change", JsonValue::String(list.change == BitrateListChange::Replace ? "replace"
                                      : list.change == BitrateListChange::Keep  ? "keep"
                                                                                : "unsupported"));
  doc.Set("Items", Strings(list.items));
  const bool wma = format_item == static_cast<int>(TSlotFormat::WMA) ||
                   format_item == static_cast<int>(TSlotFormat::WMAPro);
  doc.Set("Unit", JsonValue::String(wma ? "bit/s" : "kbit/s"));
  doc.Set("Message",
          JsonValue::String(list.change == BitrateListChange::NoWmaRates ? WMA_NOT_SUPPORTED : ""));
  return doc;
}

}  // namespace

// Follows the order of FIELDS; ChangeSlotSettings compares two of these lists by position, so both
// must come from the same table.
std::vector<std::pair<std::string, std::string>> SettingsFieldTexts(const SlotSettingsValues &values) {
  std::vector<std::pair<std::string, std::string>> texts;
  for (const Field &f : FIELDS) texts.emplace_back(f.name, FieldText(f, values));
  return texts;
}

JsonValue SlotSettingsDocument(const TSlotInfo &slot) {
  // The form opens with the values as they are read now, not with any earlier form's texts.
  const SlotSettingsValues v = ReadSlotSettings(slot);
  JsonValue doc = JsonValue::Object();
  JsonValue settings = JsonValue::Object();
  for (const auto &[name, text] : SettingsFieldTexts(v)) settings.Set(name, JsonValue::String(text));
  doc.Set("Settings", std::move(settings));
  // Sent separately because the Device field is empty when the device list lacks the stored key.
  doc.Set("StoredDevice", JsonValue::String(slot.Device));
  doc.Set("Formats", Choices(FormatCaptions(), FormatAt));
  doc.Set("Modes", Choices(ModeCaptions(), ModeAt));
  doc.Set("Samplerates", Strings(SamplerateItems()));
  JsonValue ranges = JsonValue::Object();
  auto range = [&ranges](const char *name, UpDownRange r) {
    JsonValue item = JsonValue::Object();
    item.Set("Min", JsonValue::Integer(r.min));
    item.Set("Max", JsonValue::Integer(r.max));
    ranges.Set(name, std::move(item));
  };
  // Ranges are listed for Number fields plus Samplerate, whose range lives outside the table.
  for (const Field &f : FIELDS)
    if (f.kind == FieldKind::Number) range(f.name, f.range);
  range("Samplerate", SAMPLERATE_RANGE);
  doc.Set("Ranges", std::move(ranges));
  // The list the box holds when the dialog opens: the format's own, or MP2's fixed one.
  BitrateList list = FormatBitrates(v.FormatItem, v.ModeItem, slot.Samplerate);
  if (list.change == BitrateListChange::Keep)
    list = {BitrateListChange::Replace, OpeningBitrates(v.FormatItem)};
  doc.Set("Bitrates", BitratesOf(list, v.FormatItem));
  doc.Set("SpaceEstimate",
          JsonValue::String(SpaceEstimateCaption(v.Bitrate, v.FormatItem, std::to_string(v.CleanupDays))));
  return doc;
}

JsonValue DeviceListDocument() {
  JsonValue list = JsonValue::Array();
  const std::vector<std::string> names = DeviceItems();
  // The position in DeviceItems is the item given to DeviceKeyAt, DeviceKind and
  // DeviceHasControlPanel, so each entry's fields come from the same device.
  for (size_t i = 0; i < names.size(); i++) {
    const int item = static_cast<int>(i);
    JsonValue device = JsonValue::Object();
    device.Set("Name", JsonValue::String(names[i]));
    device.Set("Key", JsonValue::String(DeviceKeyAt(item)));
    device.Set("Kind", JsonValue::String(DeviceKind(item)));
    device.Set("ControlPanel", JsonValue::Boolean(DeviceHasControlPanel(item)));
    list.Add(std::move(device));
  }
  return list;
}

JsonValue BitrateListDocument(const std::string &format, const std::string &mode, int stored_samplerate) {
  const int format_item = ItemOf<TSlotFormat>(format, FORMAT_COUNT, FormatText);
  if (format_item < 0) throw std::invalid_argument("Unknown format " + Quoted(format) + ".");
  // An empty mode counts as stereo; any other text must be a stored mode name.
  const int mode_item =
      mode.empty() ? static_cast<int>(TSlotMode::Stereo) : ItemOf<TSlotMode>(mode, MODE_COUNT, ModeText);
  if (mode_item < 0) throw std::invalid_argument("Unknown mode " + Quoted(mode) + ".");
  BitrateList list = FormatBitrates(format_item, mode_item, stored_samplerate);
  // A change to MP2 keeps the list; the form, which asks for MP2's own, gets that.
  if (list.change == BitrateListChange::Keep) list = {BitrateListChange::Keep, OpeningBitrates(format_item)};
  return BitratesOf(list, format_item);
}

std::string SpaceEstimateText(const std::string &bitrate, const std::string &format,
                              const std::string &days) {
  // An unknown format is passed on as -1 rather than refused.
  return SpaceEstimateCaption(bitrate, ItemOf<TSlotFormat>(format, FORMAT_COUNT, FormatText), days);
}

std::string TakeSettingsFields(const TSlotInfo &slot, const WebParams &fields, SlotSettingsValues &values) {
  // A copy of the opening values, so each sent text is compared with what the form showed, not
  // with earlier fields taken in this loop.
  const SlotSettingsValues opened = values;
  std::vector<const Field *> seen;
  for (const auto &[name, text] : fields) {
    const Field *field = nullptr;
    for (const Field &f : FIELDS)
      if (SameName(name, f.name)) field = &f;
    // Keys outside the table are refused: the keys in NOT_IN_FORM get a specific reason, with
    // Enabled pointing to start and stop, and any other key is reported as unknown.
    if (!field) {
      for (const char *key : NOT_IN_FORM)
        if (SameName(name, key))
          return name + " is not a setting of this form" +
                 (SameName(name, "Enabled") ? ": start and stop the slot instead."
                                            : ": it is set in the settings file only.");
      return "Unknown setting " + Quoted(name) + ".";
    }
    // Duplicates are found by field, not by spelling, so sending "folder" and "Folder" together
    // counts as giving Folder twice.
    for (const Field *s : seen)
      if (s == field) return std::string(field->name) + " is given twice.";
    seen.push_back(field);
    // What the form opened with is always taken back, even what the form would refuse now
    // (a relative folder or another scheme set in the file by hand).
    if (text == FieldText(*field, opened)) continue;
    if (std::string problem = TakeField(*field, text, values); !problem.empty()) return problem;
  }
  // A format the engine has no encoder for cannot record; the dialog shows the same words.
  if (values.FormatItem != opened.FormatItem &&
      FormatBitrates(values.FormatItem, values.ModeItem, slot.Samplerate).change ==
          BitrateListChange::NoWmaRates)
    return WMA_NOT_SUPPORTED;
  // The whole-form check runs last, once every field is in; this is where Bitrate is judged.
  return CheckSlotSettings(values);
}
