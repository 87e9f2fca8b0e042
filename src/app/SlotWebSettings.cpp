/*
 * Serves the settings page by running each request's work on the main thread through calls;
 * SpaceEstimate alone runs on the web thread. OnMainThread turns a call that did not begin or did
 * not finish in time into a 503. Refusals from the form's rules become 400s. ChangeSlotSettings
 * reads the slot's values, takes the sent fields, stores them and compares the field texts before
 * and after, then calls apply and log and reports the outcome.
 */
#include "app/SlotWebSettings.h"

#include <stdexcept>

#include "app/SlotSettingsForm.h"
#include "slots/TSlotInfo.h"

template <typename T>
T SlotWebSettings::OnMainThread(std::function<T()> work) {
  // Set by Call when the main thread started the work; it separates "nothing was done" from "may
  // be partly done".
  bool began = false;
  std::optional<T> result = calls.Call<T>(std::move(work), StartTimeout, FinishTimeout, &began);
  if (result) return std::move(*result);
  if (began)
    throw WebStatusError(503, "The recorder did not finish within " +
                                  std::to_string(FinishTimeout.count() / 1000) +
                                  " s; reload the page to see what it has done.");
  throw WebStatusError(503, "The recorder did not answer within " +
                                std::to_string(StartTimeout.count() / 1000) +
                                " s (busy, or closing); nothing was done. Try again.");
}

JsonValue SlotWebSettings::Devices() {
  return OnMainThread<JsonValue>([] { return DeviceListDocument(); });
}

JsonValue SlotWebSettings::SlotSettings(int index) {
  return OnMainThread<JsonValue>([this, index] {
    // The slot's index is added as ID so the page can send it back.
    JsonValue doc = SlotSettingsDocument(*slot_list.at(index));
    doc.Set("ID", JsonValue::Integer(index));
    return doc;
  });
}

JsonValue SlotWebSettings::Bitrates(int index, const std::string &format, const std::string &mode) {
  // The format and mode texts are copied into the work, which runs on the main thread.
  return OnMainThread<JsonValue>([this, index, format, mode] {
    try {
      // The dialog asks the WMA encoder with the slot's stored rate, not the one in the form.
      return BitrateListDocument(format, mode, slot_list.at(index)->Samplerate);
    } catch (const std::invalid_argument &e) {
      // An unknown format or mode becomes a 400 with the reason from BitrateListDocument.
      throw WebStatusError(400, e.what());
    }
  });
}

std::string SlotWebSettings::SpaceEstimate(const std::string &bitrate, const std::string &format,
                                           const std::string &days) {
  // Arithmetic on the texts alone: no slot, no device, no need of the main thread.
  return SpaceEstimateText(bitrate, format, days);
}

JsonValue SlotWebSettings::ChangeSlotSettings(int index, const WebParams &fields, const std::string &user) {
  return OnMainThread<JsonValue>([this, index, fields, user] {
    TSlotInfo &slot = *slot_list.at(index);
    SlotSettingsValues values = ReadSlotSettings(slot);
    // Captured before TakeSettingsFields changes values, so the comparison is against what was
    // stored.
    const auto before = SettingsFieldTexts(values);
    const std::string device_before = slot.Device;
    if (std::string problem = TakeSettingsFields(slot, fields, values); !problem.empty())
      throw WebStatusError(400, problem);
    SlotSettingsChange change;
    if (std::string problem = StoreSlotSettings(slot, values, change); !problem.empty())
      throw WebStatusError(400, problem);
    // Read back from the slot, so "Changed" reflects what StoreSlotSettings actually kept rather
    // than what was sent.
    const auto after = SettingsFieldTexts(ReadSlotSettings(slot));
    JsonValue changed = JsonValue::Array();
    std::string names;
    for (size_t i = 0; i < before.size(); i++) {
      // A stored device the list lacks shows as none in both; its key tells the change.
      const bool differs =
          before[i].first == "Device" ? device_before != slot.Device : before[i].second != after[i].second;
      if (!differs) continue;
      changed.Add(JsonValue::String(before[i].first));
      names += (names.empty() ? "" : ", ") + before[i].first;
    }
    // As after the dialog's OK: a new input, a new file, or a file for a slot without one.
    if (apply) apply(index, change.InputChanged, change.EncoderChanged);
    // Logged only when at least one field differs; the slot is counted from 1 and an empty user is
    // logged as an anonymous administrator.
    if (!names.empty() && log)
      log("Settings of slot " + std::to_string(index + 1) + " changed from the web interface by " +
          (user.empty() ? std::string("an anonymous administrator") : user) + ": " + names);
    JsonValue result = JsonValue::Object();
    result.Set("Changed", std::move(changed));
    result.Set("InputChanged", JsonValue::Boolean(change.InputChanged));
    result.Set("EncoderChanged", JsonValue::Boolean(change.EncoderChanged));
    result.Set("Recording", JsonValue::Boolean(slot.IsRecording()));
    // Recording and Error are read after apply, so they show the slot's state once the change has
    // been applied.
    result.Set("Error", JsonValue::String(slot.GetErrorText()));
    return result;
  });
}
