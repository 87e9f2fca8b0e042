#include "app/ServiceStatus.h"

std::string SlotProblem(const TSlotInfo &slot) {
  if (!slot.Enabled) return "";
  switch (slot.Source) {
    case TSlotSource::None:
      return "";
    case TSlotSource::Soundcard:
      if (!slot.ActiveDevice.load()) return "Error: " + slot.GetErrorText();
      break;
    case TSlotSource::Stream:
      if (!slot.UrlStream.load()) {
        std::string status = slot.GetConnectStatus();
        return status.empty() ? "Not connected" : status;
      }
      break;
  }
  if (!slot.IsRecording()) return "Encoder error: " + slot.GetErrorText();
  return "";
}

std::string ServiceStatusText(const std::vector<std::unique_ptr<LoggerSlot>> &slots,
                              const std::string &web_error) {
  int started = 0;
  int recording = 0;
  std::string problem;
  for (const auto &slot : slots) {
    if (!slot->Enabled || slot->Source == TSlotSource::None) continue;
    started++;
    std::string why = SlotProblem(*slot);
    if (why.empty()) {
      recording++;
    } else if (problem.empty()) {
      problem = slot->GetName() + ": " + why;
    }
  }
  if (problem.empty()) problem = web_error;
  std::string text = std::to_string(recording) + " of " + std::to_string(started) + " slots recording";
  if (!problem.empty()) text += "; " + problem;
  return text;
}
