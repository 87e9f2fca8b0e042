/*
 * Keeps the slots, the posted messages and the free-byte figures in vectors guarded by one mutex.
 * Every member that reads or writes them locks it, so setters on the test thread and calls from
 * the server under test may interleave. `AddRecording` touches none of these vectors. It writes
 * straight into the slot's index database.
 */
#include "FakeHost.h"

#include <stdexcept>

int FakeHost::SlotCount() const noexcept {
  std::lock_guard g{mutex};
  return static_cast<int>(slots.size());
}

WebSlotStatus FakeHost::SlotStatus(int index) const {
  std::lock_guard g{mutex};
  return slots.at(static_cast<size_t>(index));
}

void FakeHost::PostSlotMessage(unsigned message, int wparam) noexcept {
  std::lock_guard g{mutex};
  posted.emplace_back(message, wparam);
  // A wparam outside the slot range is only recorded.
  if (wparam >= 0 && static_cast<size_t>(wparam) < slots.size()) {
    WebSlotStatus &s = slots[static_cast<size_t>(wparam)];
    // Any message other than WM_SLOT_START clears the flag; a Disabled slot keeps its state.
    s.Recording = message == WM_SLOT_START;
    if (s.State != SlotState::Disabled) s.State = s.Recording ? SlotState::Recording : SlotState::Stopped;
  }
}

int64_t FakeHost::FolderFreeBytes(int index) const {
  std::lock_guard g{mutex};
  // A negative index becomes a huge size_t, so it gives -1 like an index never set.
  return static_cast<size_t>(index) < free_bytes.size() ? free_bytes[static_cast<size_t>(index)] : -1;
}

void FakeHost::SetFreeBytes(int index, int64_t bytes) {
  std::lock_guard g{mutex};
  // Gaps are filled with -1: SetFreeBytes(2, 500) on an empty vector gives {-1, -1, 500}.
  if (free_bytes.size() <= static_cast<size_t>(index)) free_bytes.resize(static_cast<size_t>(index) + 1, -1);
  free_bytes[static_cast<size_t>(index)] = bytes;
}

int FakeHost::AddSlot(WebSlotStatus status) {
  std::lock_guard g{mutex};
  slots.push_back(std::move(status));
  return static_cast<int>(slots.size()) - 1;
}

void FakeHost::SetSlot(int index, WebSlotStatus status) {
  std::lock_guard g{mutex};
  // `at` throws std::out_of_range for an index with no slot.
  slots.at(static_cast<size_t>(index)) = std::move(status);
}

std::vector<std::pair<unsigned, int>> FakeHost::Posted() const {
  std::lock_guard g{mutex};
  // A copy is taken under the lock, so the caller reads it without holding the mutex.
  return posted;
}

int64_t FakeHost::AddRecording(int index, const std::string &starttime, double duration,
                               const std::string &filename) {
  SqliteDb db = OpenSlotDatabase(index);
  SqliteStatement insert(db, "INSERT INTO recordings (starttime, duration, filename) VALUES (?,?,?)");
  insert.Bind(1, starttime);
  if (duration < 0)
    insert.BindNull(2);
  else
    insert.Bind(2, static_cast<double>(static_cast<float>(duration)));
  insert.Bind(3, filename);
  insert.Run();
  // last_insert_rowid belongs to the connection, so it must run on the same `db` as the insert.
  SqliteStatement last(db, "SELECT last_insert_rowid()");
  if (!last.Step()) throw std::runtime_error("no rowid");
  return last.ColumnInt(0);
}
