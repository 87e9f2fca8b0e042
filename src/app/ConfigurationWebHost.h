#pragma once
#include <functional>
#include <memory>
#include <vector>

#include "app/LoggerSlot.h"
#include "web/WebHost.h"

// The web service's view of the slots while they are configuration records only: names,
// sources and folders from each record, nothing recording. Start and stop go to the main
// thread through post, which must return at once. Replaced by SlotWebHost together with the
// switch to TSlotInfo.
class ConfigurationWebHost : public WebHost {
 public:
  using PostFunction = std::function<void(unsigned message, int wparam)>;
  ConfigurationWebHost(const std::vector<std::unique_ptr<LoggerSlot>> &_slots, PostFunction _post)
      : slots(_slots), post(std::move(_post)) {}

  int SlotCount() const noexcept override { return static_cast<int>(slots.size()); }
  // Throws std::out_of_range for an index outside the slots.
  WebSlotStatus SlotStatus(int index) const override;
  void PostSlotMessage(unsigned message, int wparam) noexcept override;

 private:
  const std::vector<std::unique_ptr<LoggerSlot>> &slots;
  PostFunction post;
};
