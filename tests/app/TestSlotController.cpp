#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "app/SlotController.h"
#include "base/DateTime.h"

namespace {

// Records what the controller asks of a slot; scripted answers for the rest.
class FakeSlot : public ControlledSlot {
 public:
  explicit FakeSlot(std::vector<std::string> &_calls, int _index) : calls(_calls), index(_index) {}
  bool no_auto_rotate = false;
  bool enabled = true;
  bool has_file = false;
  bool can_start = true;    // NewFile starts a file
  bool awaiting = false;    // keeps audio for a file that did not start
  int space_deletions = 0;  // recordings CleanupBySpace still deletes
  bool encoder_dead = false;
  int new_files = 0;

  bool NoAutoRotate() const override { return no_auto_rotate; }
  bool Enabled() const override { return enabled; }
  bool HasFile() const override { return has_file; }
  bool AwaitingFile() const override { return awaiting; }
  void NewFile() override {
    Call("NewFile");
    new_files++;
    has_file = enabled && can_start;
    awaiting = enabled && !can_start;
  }
  void PrepareNextFile(double cut_time) override { prepared.push_back(FormatTimestamp(cut_time)); }
  std::vector<std::string> prepared;  // the cut times asked for, apart from the calls
  void OpenInput() override { Call("OpenInput"); }
  void SetEnabled(bool value) override {
    Call(value ? "Start" : "Stop");
    if (value != enabled) {
      enabled = value;
      NewFile();
    }
  }
  void CleanupByAge() override { Call("Age"); }
  bool CleanupBySpace() override {
    Call("Space");
    if (space_deletions == 0) return false;
    space_deletions--;
    return true;
  }
  bool CheckEncoder() override {
    if (!encoder_dead) return false;
    encoder_dead = false;
    has_file = false;
    awaiting = true;
    Call("EncoderDied");
    return true;
  }
  void Log(const std::string &text) override { Call("Log " + text); }
  // Every tick looks at every input first; kept apart from the calls, which tests compare.
  void CheckInput(uint64_t now) override { input_checks.push_back(now); }
  std::vector<uint64_t> input_checks;

 private:
  void Call(const std::string &what) { calls.push_back(std::to_string(index) + ":" + what); }
  std::vector<std::string> &calls;
  int index;
};

// A simulated system clock in UTC seconds, read as local time in the zone TZ names.
struct SimClock {
  std::time_t utc = 0;
  int ms = 0;
  uint64_t mono = 1'000'000;
  ControllerClock Clock() {
    return {[this] { return LocalDateTime(utc, ms); }, [this] { return mono; }};
  }
  void Advance(int64_t millis) {
    int64_t total = static_cast<int64_t>(utc) * 1000 + ms + millis;
    utc = static_cast<std::time_t>(total / 1000);
    ms = static_cast<int>(total % 1000);
    mono += millis;
  }
};

class ZoneGuard {
 public:
  explicit ZoneGuard(const char *zone) {
    const char *old = std::getenv("TZ");
    had = old != nullptr;
    if (had) saved = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (had)
      setenv("TZ", saved.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had;
  std::string saved;
};

std::time_t Utc(int y, int mo, int d, int h, int mi, int s) {
  return static_cast<std::time_t>((DaysFromCivil(y, mo, d) - 25569) * 86400 + h * 3600 + mi * 60 + s);
}

std::string LocalText(const SimClock &c) { return FormatTimestamp(LocalDateTime(c.utc, c.ms)); }

// Ticks every 250 ms from the clock's time for the given span and returns the local times
// ("yyyy-mm-dd hh:nn:ss") of the ticks that cut files.
std::vector<std::string> Boundaries(SimClock &clock, int minutes, int64_t span_ms) {
  std::vector<std::string> calls;
  FakeSlot slot{calls, 0};
  SlotController controller{{&slot}, TimeSlotDaysFromMinutes(minutes), clock.Clock()};
  std::vector<std::string> cuts;
  for (int64_t t = 0; t <= span_ms; t += 250) {
    int before = slot.new_files;
    controller.Tick();
    if (slot.new_files != before) cuts.push_back(LocalText(clock));
    clock.Advance(250);
  }
  return cuts;
}

}  // namespace

TEST(TimeSlotStart, TruncatesToWholeSlots) {
  double hour = 60 / 1440.0;
  DateTimeParts p{2024, 1, 31, 14, 59, 59, 999};
  EXPECT_EQ(FormatTimestamp(TimeSlotStart(EncodeDateTime(p), hour)), "2024-01-31 14:00:00");
  p = {2024, 1, 31, 15, 0, 0, 1};
  EXPECT_EQ(FormatTimestamp(TimeSlotStart(EncodeDateTime(p), hour)), "2024-01-31 15:00:00");
  EXPECT_DOUBLE_EQ(TimeSlotDaysFromMinutes(0), 60 / 1440.0);
  EXPECT_DOUBLE_EQ(TimeSlotDaysFromMinutes(-5), 60 / 1440.0);
  EXPECT_DOUBLE_EQ(TimeSlotDaysFromMinutes(1440), 1.0);
}

TEST(SlotControllerClock, BoundaryTable) {
  ZoneGuard zone{"Europe/Berlin"};
  struct Case {
    const char *what;
    std::time_t start;
    int minutes;
    int64_t span_ms;
    std::vector<std::string> cuts;
  };
  const std::vector<Case> cases = {
      {"first tick mid-slot, then each full hour",
       Utc(2026, 1, 15, 9, 20, 0),
       60,
       2 * 3600 * 1000,
       {"2026-01-15 10:20:00", "2026-01-15 11:00:00", "2026-01-15 12:00:00"}},
      {"whole days cut at local midnight",
       Utc(2026, 6, 1, 12, 0, 0),
       1440,
       36LL * 3600 * 1000,
       {"2026-06-01 14:00:00", "2026-06-02 00:00:00", "2026-06-03 00:00:00"}},
      // 7 minutes counted from 1899-12-30: 2026-01-15 00:00 local is minute 66,293,280
      // (a multiple of 7 plus 4), so the cuts fall at 00:03 and 23:56, not on the hour.
      {"seven minutes across midnight",
       Utc(2026, 1, 14, 22, 55, 0),
       7,
       16 * 60 * 1000,
       {"2026-01-14 23:55:00", "2026-01-14 23:56:00", "2026-01-15 00:03:00", "2026-01-15 00:10:00"}},
      // Spring: 02:00 CET becomes 03:00 CEST; the hour 02 never exists.
      {"spring forward",
       Utc(2026, 3, 28, 23, 30, 0),
       60,
       3 * 3600 * 1000,
       {"2026-03-29 00:30:00", "2026-03-29 01:00:00", "2026-03-29 03:00:00", "2026-03-29 04:00:00"}},
      // Autumn: 03:00 CEST becomes 02:00 CET; the repeated hour is the same time slot.
      {"fall back",
       Utc(2026, 10, 24, 23, 30, 0),
       60,
       3 * 3600 * 1000,
       {"2026-10-25 01:30:00", "2026-10-25 02:00:00", "2026-10-25 03:00:00"}},
  };
  for (const Case &c : cases) {
    SimClock clock;
    clock.utc = c.start;
    EXPECT_EQ(Boundaries(clock, c.minutes, c.span_ms), c.cuts) << c.what;
  }
}

TEST(SlotControllerClock, ClockJumpsBothWaysCountAsBoundaries) {
  ZoneGuard zone{"UTC"};
  std::vector<std::string> calls;
  FakeSlot slot{calls, 0};
  SimClock clock;
  clock.utc = Utc(2026, 5, 1, 10, 30, 0);
  SlotController controller{{&slot}, TimeSlotDaysFromMinutes(60), clock.Clock()};
  controller.Tick();
  EXPECT_EQ(slot.new_files, 1);
  clock.utc -= 2 * 3600;  // set back into another slot
  controller.Tick();
  EXPECT_EQ(slot.new_files, 2);
  clock.utc -= 10 * 60;  // back, but within the same slot
  controller.Tick();
  EXPECT_EQ(slot.new_files, 2);
  clock.utc += 5 * 3600;  // forward
  controller.Tick();
  EXPECT_EQ(slot.new_files, 3);
}

TEST(SlotControllerClock, NoAutoRotateSlotsKeepTheirFileButAreCleaned) {
  ZoneGuard zone{"UTC"};
  std::vector<std::string> calls;
  FakeSlot rotating{calls, 0}, fixed{calls, 1};
  fixed.no_auto_rotate = true;
  SimClock clock;
  clock.utc = Utc(2026, 5, 1, 10, 59, 59);
  SlotController controller{{&rotating, &fixed}, TimeSlotDaysFromMinutes(60), clock.Clock()};
  controller.Tick();
  clock.Advance(1000);
  controller.Tick();
  EXPECT_EQ(calls, (std::vector<std::string>{"0:NewFile", "0:Age", "1:Age", "0:Space", "1:Space",  //
                                             "0:NewFile", "0:Age", "1:Age", "0:Space", "1:Space"}));
}

TEST(SlotControllerClock, SlotsPrepareOnceShortlyBeforeEachBoundary) {
  ZoneGuard zone{"UTC"};
  std::vector<std::string> calls;
  FakeSlot rotating{calls, 0}, fixed{calls, 1};
  fixed.no_auto_rotate = true;
  SimClock clock;
  clock.utc = Utc(2026, 5, 1, 9, 58, 30);
  SlotController controller{{&rotating, &fixed}, TimeSlotDaysFromMinutes(60), clock.Clock()};
  std::vector<std::string> asked_at;  // the local time of the ticks that asked
  for (int64_t t = 0; t <= 63 * 60 * 1000; t += 250) {
    const size_t before = rotating.prepared.size();
    controller.Tick();
    if (rotating.prepared.size() != before) asked_at.push_back(LocalText(clock));
    clock.Advance(250);
  }
  // The first tick is a boundary of its own; the two after it are prepared for, each once,
  // by the first tick within the preparation time.
  EXPECT_EQ(rotating.prepared, (std::vector<std::string>{"2026-05-01 10:00:00", "2026-05-01 11:00:00"}));
  EXPECT_EQ(asked_at, (std::vector<std::string>{"2026-05-01 09:59:58", "2026-05-01 10:59:58"}));
  EXPECT_TRUE(fixed.prepared.empty());
}

TEST(SlotControllerCleanup, SpacePassesServeTheLowestSlotFirstOneRecordingEach) {
  ZoneGuard zone{"UTC"};
  std::vector<std::string> calls;
  FakeSlot a{calls, 0}, b{calls, 1};
  a.space_deletions = 2;
  b.space_deletions = 1;
  SimClock clock;
  clock.utc = Utc(2026, 5, 1, 10, 0, 0);
  SlotController controller{{&a, &b}, TimeSlotDaysFromMinutes(60), clock.Clock()};
  controller.Tick();
  std::vector<std::string> space;
  for (const auto &c : calls)
    if (c.find("Space") != std::string::npos) space.push_back(c);
  EXPECT_EQ(space,
            (std::vector<std::string>{"0:Space", "0:Space", "0:Space", "1:Space", "0:Space", "1:Space"}));
}

TEST(SlotControllerCommands, RangeCheckedStartStopAndButtons) {
  ZoneGuard zone{"UTC"};
  std::vector<std::string> calls;
  FakeSlot a{calls, 0}, b{calls, 1};
  SimClock clock;
  SlotController controller{{&a, &b}, TimeSlotDaysFromMinutes(60), clock.Clock()};
  int buttons = 0;
  controller.UpdateButtons = [&] { buttons++; };
  for (int bad : {-1, 2, 99, -2147483647 - 1}) {
    controller.SlotStart(bad);
    controller.SlotStop(bad);
  }
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(buttons, 0);
  controller.SlotStop(1);
  controller.SlotStart(1);
  controller.SlotStart(1);  // already enabled: the slot does not cut
  EXPECT_EQ(calls, (std::vector<std::string>{"1:Stop", "1:NewFile", "1:Start", "1:NewFile", "1:Start"}));
  EXPECT_EQ(buttons, 3);
}

TEST(SlotControllerCommands, SettingsFlow) {
  struct Case {
    bool input_changed, encoder_changed, has_file;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {false, false, true, {}},
      {true, false, true, {"0:OpenInput"}},
      {false, true, true, {"0:NewFile"}},
      {true, true, true, {"0:OpenInput", "0:NewFile"}},
      {false, false, false, {"0:NewFile"}},  // OK on a slot without a file tries to start one
  };
  for (const Case &c : cases) {
    std::vector<std::string> calls;
    FakeSlot slot{calls, 0};
    slot.no_auto_rotate = true;
    slot.has_file = c.has_file;
    SimClock clock;
    SlotController controller{{&slot}, TimeSlotDaysFromMinutes(60), clock.Clock()};
    controller.ApplySettings(0, c.input_changed, c.encoder_changed);
    controller.ApplySettings(5, true, true);  // out of range: nothing
    EXPECT_EQ(calls, c.calls);
  }
}

namespace {

// Ticks every 250 ms until the slot gets a NewFile; the milliseconds that took.
uint64_t TicksUntilNewFile(SlotController &controller, FakeSlot &slot, SimClock &clock) {
  const uint64_t from = clock.mono;
  const int before = slot.new_files;
  while (slot.new_files == before && clock.mono - from <= 700'000) {
    clock.Advance(250);
    controller.Tick();
  }
  return clock.mono - from;
}

}  // namespace

TEST(SlotControllerEncoder, DeadEncoderRestartsAtOnceThenWithDoublingBackOffAndReset) {
  ZoneGuard zone{"UTC"};
  std::vector<std::string> calls;
  FakeSlot slot{calls, 0};
  slot.no_auto_rotate = true;  // restarts come from the controller, not the clock
  SimClock clock;
  clock.utc = Utc(2026, 5, 1, 10, 10, 0);
  SlotController controller{{&slot}, TimeSlotDaysFromMinutes(60), clock.Clock()};
  controller.Tick();
  slot.has_file = true;

  // The first death is restarted at once, in the tick that notices it, with a line that
  // says so.
  clock.Advance(2000);
  slot.encoder_dead = true;
  calls.clear();
  controller.Tick();
  EXPECT_TRUE(slot.has_file);
  EXPECT_EQ(controller.RestartDue(0), 0u);
  EXPECT_EQ(calls,
            (std::vector<std::string>{"0:EncoderDied", "0:Log Restarting the encoder at once", "0:NewFile"}));

  // Each death within a minute of the restart before waits twice as long as the one
  // before, up to ten minutes, and says nothing more.
  std::vector<uint64_t> waits;
  for (int i = 0; i < 8; i++) {
    clock.Advance(2000);
    slot.encoder_dead = true;
    calls.clear();
    controller.Tick();
    waits.push_back(controller.RestartDue(0) - clock.mono);
    const uint64_t took = TicksUntilNewFile(controller, slot, clock);
    EXPECT_GE(took, waits.back());
    EXPECT_LT(took, waits.back() + 500);
    EXPECT_TRUE(slot.has_file);
    EXPECT_EQ(calls, (std::vector<std::string>{"0:EncoderDied", "0:NewFile"}));
  }
  EXPECT_EQ(waits,
            (std::vector<uint64_t>{10'000, 20'000, 40'000, 80'000, 160'000, 320'000, 600'000, 600'000}));

  // An encoder that ran a whole minute since its restart resets it all: at once again, and
  // the next quick death waits the first back-off.
  clock.Advance(61'000);
  controller.Tick();
  slot.encoder_dead = true;
  const int restarts = slot.new_files;
  controller.Tick();
  EXPECT_EQ(slot.new_files, restarts + 1);
  EXPECT_TRUE(slot.has_file);
  clock.Advance(5000);
  slot.encoder_dead = true;
  controller.Tick();
  EXPECT_EQ(controller.RestartDue(0) - clock.mono, 10'000u);

  // A slot stopped meanwhile is not restarted.
  slot.enabled = false;
  clock.Advance(20'000);
  int before = slot.new_files;
  controller.Tick();
  EXPECT_EQ(slot.new_files, before);
  EXPECT_EQ(controller.RestartDue(0), 0u);
}

TEST(SlotControllerEncoder, EncoderThatCannotStartIsTriedAgainWithTheBackOff) {
  ZoneGuard zone{"UTC"};
  std::vector<std::string> calls;
  FakeSlot slot{calls, 0};
  SimClock clock;
  clock.utc = Utc(2026, 5, 1, 10, 10, 0);
  SlotController controller{{&slot}, TimeSlotDaysFromMinutes(60), clock.Clock()};

  // The boundary's cut cannot start an encoder: tries after 10, 20 and 40 s, then one works.
  slot.can_start = false;
  controller.Tick();
  ASSERT_EQ(slot.new_files, 1);
  std::vector<uint64_t> tries;
  for (int i = 0; i < 3; i++) tries.push_back(TicksUntilNewFile(controller, slot, clock));
  EXPECT_EQ(tries, (std::vector<uint64_t>{10'250, 20'250, 40'250}));
  slot.can_start = true;
  TicksUntilNewFile(controller, slot, clock);
  EXPECT_TRUE(slot.has_file);
  EXPECT_EQ(controller.RestartDue(0), 0u);

  // A death restarted at once whose restart cannot start an encoder goes on with the
  // back-off from its start.
  clock.Advance(120'000);
  controller.Tick();
  slot.encoder_dead = true;
  slot.can_start = false;
  const int restarts = slot.new_files;
  controller.Tick();
  EXPECT_EQ(slot.new_files, restarts + 1);
  EXPECT_FALSE(slot.has_file);
  EXPECT_EQ(TicksUntilNewFile(controller, slot, clock), 10'250u);
}

TEST(SlotControllerCleanup, DatabaseErrorsAreLoggedAndTheTickGoesOn) {
  ZoneGuard zone{"UTC"};
  std::vector<std::string> calls;
  class Failing : public FakeSlot {
   public:
    using FakeSlot::FakeSlot;
    void CleanupByAge() override { throw std::runtime_error("unable to open database file"); }
  } a{calls, 0};
  FakeSlot b{calls, 1};
  SimClock clock;
  SlotController controller{{&a, &b}, TimeSlotDaysFromMinutes(60), clock.Clock()};
  controller.Tick();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "0:Log Cleanup error: unable to open database file"),
            calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "1:Age"), calls.end());
}

TEST(SlotControllerInput, EveryTickChecksEverySlotsInputWithTheMonotonicClock) {
  ZoneGuard zone{"UTC"};
  std::vector<std::string> calls;
  FakeSlot a{calls, 0}, b{calls, 1};
  SimClock clock;
  clock.utc = Utc(2026, 5, 1, 10, 10, 0);
  SlotController controller{{&a, &b}, TimeSlotDaysFromMinutes(60), clock.Clock()};
  for (int i = 0; i < 3; i++) {
    controller.Tick();
    clock.Advance(250);
  }
  const std::vector<uint64_t> expected{1'000'000, 1'000'250, 1'000'500};
  EXPECT_EQ(a.input_checks, expected);
  EXPECT_EQ(b.input_checks, expected);
}
