#pragma once
#include "app/SlotController.h"

class TSlotInfo;

// The controller's view of a real slot. Failures that a slot lets reach its caller (an
// index database that cannot be opened in NewFile) are logged here, so that a tick never
// ends early because one slot failed.
class TSlotControl : public ControlledSlot {
 public:
  explicit TSlotControl(TSlotInfo &_slot) : slot(_slot) {}

  bool NoAutoRotate() const override;
  bool Enabled() const override;
  bool HasFile() const override;
  bool AwaitingFile() const override;
  void NewFile() override;
  void PrepareNextFile(double cut_time) override;
  void RestartFile() override;
  void OpenInput() override;
  void SetEnabled(bool value) override;
  void CleanupByAge() override;
  bool CleanupBySpace() override;
  bool CheckEncoder() override;
  void CheckInput(uint64_t now) override;
  void Log(const std::string &text) override;

 private:
  TSlotInfo &slot;
};
