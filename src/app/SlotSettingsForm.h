#pragma once
// The slot settings dialog's rules (SlotSettings.h) as the web's settings form speaks them:
// each field is named after its key in the settings file and carries the text the file
// stores ("on"/"off", "mp3", "Stream", decimal numbers). Main thread only, as the rules.

#include <string>
#include <vector>

#include "app/SlotSettings.h"
#include "web/Json.h"
#include "web/WebRequest.h"

// Sample rates (Hz) the form takes; the engine's buffers are sized from the rate.
constexpr UpDownRange SAMPLERATE_RANGE{8000, 192000};
// The longest texts the form takes: a name, an encoder's options, a stream's address, a folder.
constexpr size_t MAX_NAME_LENGTH = 200;
constexpr size_t MAX_TEXT_LENGTH = 4096;

// The form's fields as (key, text) in the order of the form, from values; Device is the key
// of the selected device (empty for none).
std::vector<std::pair<std::string, std::string>> SettingsFieldTexts(const SlotSettingsValues &values);

// The form of slot as the dialog would open it: "Settings" (every field's text), the stored
// device key (which the device list may lack), the formats, modes and sample rates offered,
// the ranges of the numbers, the bit-rate list and the space estimate.
JsonValue SlotSettingsDocument(const TSlotInfo &slot);
// The device list: Name, Key, Kind ("ALSA", "JACK", "PulseAudio") and ControlPanel per entry.
JsonValue DeviceListDocument();
// The bit-rate list of a change to format in mode (stored texts) for a slot whose stored
// sample rate is stored_samplerate: Change ("replace", "keep", "unsupported"), Items, Unit,
// Message. Throws std::invalid_argument with the reason for a format or mode it does not know.
JsonValue BitrateListDocument(const std::string &format, const std::string &mode, int stored_samplerate);
// The space estimate for the form's texts of bit rate, format (stored text) and days.
std::string SpaceEstimateText(const std::string &bitrate, const std::string &format, const std::string &days);

// Takes the form's fields into values, which hold what the dialog opened with for slot (so a
// field not sent keeps that). Every field is checked as the dialog's controls and its OK
// check would: a text that equals what the form opened with is always taken. Returns the
// reason the first field that cannot be taken is refused (values are then partly changed),
// empty when all were taken.
std::string TakeSettingsFields(const TSlotInfo &slot, const WebParams &fields, SlotSettingsValues &values);
