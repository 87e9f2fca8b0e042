#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// What the controller does with one slot. The program's adapter (TSlotControl) forwards to
// TSlotInfo; tests record the calls.
class ControlledSlot {
 public:
  virtual ~ControlledSlot() = default;
  virtual bool NoAutoRotate() const = 0;
  virtual bool Enabled() const = 0;
  // A file is being written (the slot has an encoder).
  virtual bool HasFile() const = 0;
  // The slot should be writing a file and is not (its encoder died or could not start); it
  // keeps its audio for the file that finally starts.
  virtual bool AwaitingFile() const = 0;
  virtual void NewFile() = 0;
  // Makes the next file ready for a cut at cut_time (a date-time), so that NewFile at that
  // moment only swaps the encoders. Optional.
  virtual void PrepareNextFile(double /*cut_time*/) {}
  // The new file the controller tries after an encoder failed (counted by the real slot).
  virtual void RestartFile() { NewFile(); }
  virtual void OpenInput() = 0;
  virtual void SetEnabled(bool value) = 0;
  // Throw on database errors.
  virtual void CleanupByAge() = 0;
  virtual bool CleanupBySpace() = 0;
  // Ends a file whose encoder died; true when it did.
  virtual bool CheckEncoder() = 0;
  // Updates the count of lost input frames and logs new losses (at most once a minute);
  // `now` is the monotonic clock in milliseconds.
  virtual void CheckInput(uint64_t now) = 0;
  // A line in the slot's log (prefixed with its name).
  virtual void Log(const std::string &text) = 0;
};

// The clocks the controller reads; tests replace them to walk through boundaries, clock
// jumps and daylight-saving changes without waiting.
struct ControllerClock {
  std::function<double()> LocalNow;  // local date-time (days since 1899-12-30)
  std::function<uint64_t()> Ms;      // monotonic milliseconds
  static ControllerClock System();
};

// The start of the time slot that holds now: Trunc(now / days) * days, cut towards zero.
double TimeSlotStart(double now, double time_slot_days) noexcept;
// TimeSlotLength minutes in days; a length of 0 or less counts as the default 60.
double TimeSlotDaysFromMinutes(int minutes) noexcept;

// The slot controller: cuts every slot's file at each boundary of the local wall-clock time
// slot, runs the age cleanup and the space-cleanup passes, starts and stops single slots
// (buttons and the web's posted messages), applies the settings dialog's result, and
// restarts a slot whose encoder died: at once, in the tick that notices it, or, when it dies
// again within a minute of that restart, after a back-off. A slot whose encoder could not be started (at a
// cut, a start or a restart) is tried again after the back-off. Main thread only; a tick runs
// to its end before the next message is handled.
class SlotController {
 public:
  // Waits after a repeated encoder failure before a new file is tried: the first wait, and
  // the longest while failures repeat (the wait doubles); an encoder that ran this long
  // after the last restart resets it, and its death is restarted at once again.
  static constexpr uint64_t RESTART_FIRST_MS = 10'000;
  static constexpr uint64_t RESTART_MAX_MS = 600'000;
  static constexpr uint64_t RESTART_RESET_MS = 60'000;

  SlotController(std::vector<ControlledSlot *> _slots, double _time_slot_days, ControllerClock _clock);

  // Called after every start, stop, settings change and boundary (the window's buttons).
  std::function<void()> UpdateButtons;

  double TimeSlotDays() const noexcept { return time_slot_days; }
  double LastTimeSlotStart() const noexcept { return last_time_slot_start; }
  int SlotCount() const noexcept { return static_cast<int>(slot_list.size()); }

  // How long before a boundary the slots make their next files ready (PrepareNextFile).
  static constexpr double PREPARE_AHEAD_SECONDS = 2.0;

  // One timer tick (without the repaint, which is the window's): every slot's input losses,
  // then its encoder, then the time slot's boundary; shortly before a boundary, the slots
  // that will cut there make their next files ready.
  void Tick();
  // WM_SLOT_START / WM_SLOT_STOP: a WParam outside 0 .. SlotCount - 1 is ignored.
  void SlotStart(int wparam);
  void SlotStop(int wparam);
  // After the settings dialog's OK for slot index.
  void ApplySettings(int index, bool input_changed, bool encoder_changed);
  // The MsClock at which the controller will next try a file for slot index after an
  // encoder failure; 0 when none is pending.
  uint64_t RestartDue(int index) const { return restart.at(index).pending ? restart.at(index).due : 0; }

 private:
  struct Restart {
    bool pending = false;              // a new file is to be tried at `due`
    uint64_t due = 0;                  // when to try again
    uint64_t wait = RESTART_FIRST_MS;  // the wait that the next repeated failure gets
    bool restarted = false;            // the controller has restarted the slot ...
    uint64_t restarted_at = 0;         // ... last at this time
  };
  // Schedules the next try after the back-off and doubles the back-off.
  void BackOff(Restart &r, uint64_t now);
  void Boundary();
  void WatchEncoders();
  void Buttons();

  std::vector<ControlledSlot *> slot_list;
  double time_slot_days;
  ControllerClock clock;
  double last_time_slot_start = 0;
  double prepared_for = 0;  // the boundary the slots were last asked to prepare for
  std::vector<Restart> restart;
};
