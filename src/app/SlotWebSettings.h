#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/MainThreadCalls.h"
#include "web/SettingsService.h"

class TSlotInfo;

// The settings page's side of the program: the settings dialog's rules (SlotSettings.h) in
// the web form's words (SlotSettingsForm.h), carried out on the main thread through calls.
// A web thread waits for the main thread at most StartTimeout to begin and FinishTimeout to
// end; then it answers 503 and, when the main thread had not begun, nothing was done.
class SlotWebSettings : public WebSettingsHost {
 public:
  // After a change: the controller's reaction (ApplySettings), and a line for the log.
  using ApplyFunction = std::function<void(int index, bool input_changed, bool encoder_changed)>;
  using LogFunction = std::function<void(const std::string &line)>;

  SlotWebSettings(const std::vector<std::unique_ptr<TSlotInfo>> &_slots, MainThreadCalls &_calls,
                  ApplyFunction _apply, LogFunction _log)
      : slot_list(_slots), calls(_calls), apply(std::move(_apply)), log(std::move(_log)) {}

  JsonValue Devices() override;
  JsonValue SlotSettings(int index) override;
  JsonValue Bitrates(int index, const std::string &format, const std::string &mode) override;
  std::string SpaceEstimate(const std::string &bitrate, const std::string &format,
                            const std::string &days) override;
  // Logs "Settings of slot %d changed from the web interface by %s: <fields>" (the slot
  // counted from 1) when something changed.
  JsonValue ChangeSlotSettings(int index, const WebParams &fields, const std::string &user) override;

  std::chrono::milliseconds StartTimeout{10000};
  std::chrono::milliseconds FinishTimeout{30000};

 private:
  template <typename T>
  T OnMainThread(std::function<T()> work);

  const std::vector<std::unique_ptr<TSlotInfo>> &slot_list;
  MainThreadCalls &calls;
  ApplyFunction apply;
  LogFunction log;
};
