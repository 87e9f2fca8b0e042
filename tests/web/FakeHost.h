#pragma once
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/Sqlite.h"
#include "web/WebHost.h"

// A test double of the program's controller: slots as plain status records, each with a
// real folder and index database, and the messages the web server posted. Posting a start
// or stop also sets the slot's recording flag, as the controller would do a moment later.
class FakeHost : public WebHost {
 public:
  int SlotCount() const noexcept override;
  WebSlotStatus SlotStatus(int index) const override;
  void PostSlotMessage(unsigned message, int wparam) noexcept override;
  int64_t FolderFreeBytes(int index) const override;
  std::string ProgramVersion() const override { return "1.2.3.4"; }

  // Adds a slot; returns its index.
  int AddSlot(WebSlotStatus status);
  void SetSlot(int index, WebSlotStatus status);
  std::vector<std::pair<unsigned, int>> Posted() const;
  // What FolderFreeBytes gives for slot index (-1, not known, until set).
  void SetFreeBytes(int index, int64_t bytes);
  // Inserts a row into slot index's database; returns its id. duration < 0 leaves it NULL.
  int64_t AddRecording(int index, const std::string &starttime, double duration, const std::string &filename);

 private:
  mutable std::mutex mutex;
  std::vector<WebSlotStatus> slots;
  std::vector<std::pair<unsigned, int>> posted;
  std::vector<int64_t> free_bytes;
};
