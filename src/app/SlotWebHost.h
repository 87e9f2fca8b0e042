#pragma once
#include <functional>
#include <memory>
#include <vector>

#include "web/WebHost.h"

class TSlotInfo;

// The web service's view of the program's slots. Reads status from any thread (texts as
// copies under each slot's Lock, numbers as single reads) and hands start and stop to the
// main thread through post, which must return at once.
class SlotWebHost : public WebHost {
 public:
  using PostFunction = std::function<void(unsigned message, int wparam)>;
  SlotWebHost(const std::vector<std::unique_ptr<TSlotInfo>> &_slots, PostFunction _post)
      : slot_list(_slots), post(std::move(_post)) {}

  int SlotCount() const noexcept override { return static_cast<int>(slot_list.size()); }
  WebSlotStatus SlotStatus(int index) const override;
  SqliteDb OpenSlotDatabase(int index) const override;
  void PostSlotMessage(unsigned message, int wparam) noexcept override;
  WebSettingsHost *SettingsHost() noexcept override { return settings; }
  // What SettingsHost() gives (not owned); null until the program sets it.
  void SetSettingsHost(WebSettingsHost *_settings) noexcept { settings = _settings; }
  int64_t FolderFreeBytes(int index) const override;
  std::string ProgramVersion() const override;

 private:
  const std::vector<std::unique_ptr<TSlotInfo>> &slot_list;
  PostFunction post;
  WebSettingsHost *settings = nullptr;
};

// The source text of a slot as the web service shows it: "" for none, the open device's
// name (or "Error" without one) for a sound card, the configured address for a stream.
std::string SlotSourceText(const TSlotInfo &slot);
