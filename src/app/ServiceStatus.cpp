/*
 * Builds the service's status line from the slots. Each slot that is started and has a source is
 * judged by its own snapshot and counts as recording when no problem text comes back. The first
 * problem found, or else the web error, is appended.
 */
#include "app/ServiceStatus.h"

#include "base/MsClock.h"

std::string SlotProblem(const TSlotInfo &slot) {
  // The slot's own snapshot, so that the service, the window and the web status agree.
  const SlotSnapshot s = slot.Snapshot(MsClock());
  if (!s.enabled || s.source == TSlotSource::None) return "";
  // A missing input shows the slot's own input text, or a fixed phrase when that text is empty.
  if (!s.input_present) return s.input_text.empty() ? "Not connected" : s.input_text;
  if (!s.recording) return "Encoder error: " + s.error_text;
  return "";
}

std::string ServiceStatusText(const std::vector<std::unique_ptr<TSlotInfo>> &slots,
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
