// The alarm command with real stand-in scripts: what each run gets in its environment, one run
// per slot at a time in order, the log of each end, a hanging run killed with its children,
// and no call that waits for a run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "TempDir.h"
#include "app/AlarmCommand.h"

namespace {

using namespace std::chrono_literals;

class AlarmRuns : public ::testing::Test {
 protected:
  // A script in the test folder; returns its path.
  std::string Script(const std::string &name, const std::string &body) {
    std::string path = dir / name;
    WriteFileText(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
    return path;
  }
  AlarmCommand::LogFunction Log() {
    return [this](int slot, const std::string &text) { log.push_back(std::to_string(slot) + " " + text); };
  }
  // Polls as the timer would until pred holds; false after the limit.
  bool PollUntil(AlarmCommand &command, const std::function<bool()> &pred, std::chrono::seconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      command.Poll();
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  static AlarmRun Run(int slot, SlotAlarm alarm, bool begin, int seconds) {
    return {slot, "Studio \"A\"", alarm, begin, seconds, "Studio \"A\": something happened"};
  }

  TempDir dir;
  std::vector<std::string> log;
};

TEST_F(AlarmRuns, EnvironmentArgumentsAndTheLoggedEnd) {
  // Arguments split like an encoder's command line: quotes group, never a shell.
  std::string script =
      Script("record.sh",
             "out=\"$1\"\n"
             "echo \"$# [$2] $TESSARET_SLOT|$TESSARET_SLOT_NAME|$TESSARET_EVENT|$TESSARET_STATE|"
             "$TESSARET_SECONDS|$TESSARET_MESSAGE\" >> \"$out\"\n"
             "echo first line\necho 'sent to the webhook' >&2\nexit 3\n");
  setenv("TESSARET_SECONDS", "stale", 1);  // the recorder's own environment never leaks into a run
  AlarmCommand command("\"" + script + "\" " + (dir / "got.txt") + " \"two words; $HOME\"", 3, Log());
  unsetenv("TESSARET_SECONDS");
  ASSERT_TRUE(command.Configured());
  command.Fire(Run(2, SlotAlarm::Silence, true, 30));
  ASSERT_TRUE(PollUntil(command, [&] { return !log.empty(); }));
  EXPECT_EQ(ReadFileText(dir / "got.txt"),
            "2 [two words; $HOME] 2|Studio \"A\"|silence|begin|30|Studio \"A\": something happened\n");
  EXPECT_EQ(log, (std::vector<std::string>{
                     "2 Alarm command (silence begin) ended with exit code 3: sent to the webhook"}));
}

TEST_F(AlarmRuns, OneRunPerSlotAtATimeInOrder) {
  // Each run waits until the test lets it go, so the second one must wait behind it.
  std::string script =
      Script("gate.sh", "echo \"$TESSARET_SLOT $TESSARET_EVENT $TESSARET_STATE\" >> '" + (dir / "runs.txt") +
                            "'\n"
                            "while [ ! -e '" +
                            (dir / "go") + "' ]; do sleep 0.02; done\n");
  AlarmCommand command(script, 2, Log());
  command.Fire(Run(0, SlotAlarm::Input, true, 30));
  command.Fire(Run(0, SlotAlarm::Input, false, 41));
  command.Fire(Run(1, SlotAlarm::Encoder, true, 0));
  auto lines = [&] {
    std::string text = ReadFileText(dir / "runs.txt");
    return std::count(text.begin(), text.end(), '\n');
  };
  ASSERT_TRUE(PollUntil(command, [&] { return lines() >= 2; }));
  // Slot 1 did not wait for slot 0; slot 0's end waits for its begin.
  std::this_thread::sleep_for(200ms);
  command.Poll();
  EXPECT_EQ(command.Running(), 2);
  std::string runs = ReadFileText(dir / "runs.txt");
  EXPECT_NE(runs.find("0 input begin\n"), std::string::npos) << runs;
  EXPECT_NE(runs.find("1 encoder begin\n"), std::string::npos) << runs;
  EXPECT_EQ(runs.find("0 input end"), std::string::npos) << runs;
  WriteFileText(dir / "go", "");
  ASSERT_TRUE(PollUntil(command, [&] { return log.size() == 3 && command.Running() == 0; })) << runs;
  runs = ReadFileText(dir / "runs.txt");
  EXPECT_LT(runs.find("0 input begin"), runs.find("0 input end")) << runs;
  for (const std::string &line : log)
    EXPECT_NE(line.find("ended with exit code 0, no output"), std::string::npos) << line;
}

TEST_F(AlarmRuns, AHangingRunIsKilledWithItsChildrenAndDelaysNothing) {
  // The script starts a child of its own that holds the output pipe, then hangs.
  std::string script =
      Script("hang.sh", "sleep 300 &\necho $! > '" + (dir / "child.pid") + "'\necho still waiting\nwait\n");
  AlarmCommand command(script, 1, Log(), 1s);
  command.Fire(Run(0, SlotAlarm::Cleanup, true, 0));
  command.Poll();
  // Neither call waited for the run, which ends only when it is killed.
  EXPECT_EQ(command.Running(), 1);
  EXPECT_TRUE(log.empty());
  ASSERT_TRUE(PollUntil(command, [&] { return !log.empty(); }));
  EXPECT_EQ(log[0], "0 Alarm command (cleanup begin) killed after 1 seconds: still waiting");
  pid_t child = std::stoi(ReadFileText(dir / "child.pid"));
  // The script's own child went with it (the kill reaches the whole process group).
  bool gone = false;
  for (int i = 0; i < 200 && !gone; i++, std::this_thread::sleep_for(10ms))
    gone = kill(child, 0) != 0 || std::filesystem::exists("/proc/" + std::to_string(child)) == false ||
           ReadFileText("/proc/" + std::to_string(child) + "/stat").find(") Z ") != std::string::npos;
  EXPECT_TRUE(gone) << "sleep " << child << " survived";
}

TEST_F(AlarmRuns, ARunThatWritesWithoutPauseHoldsNothingUp) {
  AlarmCommand command("yes \"no end\"", 1, Log(), 1s);
  command.Fire(Run(0, SlotAlarm::Input, true, 30));
  ASSERT_TRUE(PollUntil(command, [&] { return !log.empty(); }));
  EXPECT_EQ(log[0], "0 Alarm command (input begin) killed after 1 seconds: no end");
}

TEST_F(AlarmRuns, FailuresAreLoggedAndTheQueueIsBounded) {
  AlarmCommand missing(dir / "no-such-program", 1, Log());
  missing.Fire(Run(0, SlotAlarm::Silence, true, 30));
  EXPECT_EQ(log,
            (std::vector<std::string>{"0 Alarm command (silence begin) could not start: cannot start \"" +
                                      (dir / "no-such-program") + "\": No such file or directory"}));
  EXPECT_EQ(missing.Running(), 0);

  AlarmCommand none("", 1, Log());
  EXPECT_FALSE(none.Configured());
  none.Fire(Run(0, SlotAlarm::Silence, true, 30));
  EXPECT_EQ(none.Running(), 0);

  log.clear();
  std::string script = Script("slow.sh", "sleep 0.3\n");
  AlarmCommand busy(script, 1, Log());
  for (size_t i = 0; i < AlarmCommand::QUEUE_LIMIT + 2; i++)
    busy.Fire(Run(0, SlotAlarm::Silence, i % 2 == 0, 1));
  EXPECT_EQ(log,
            (std::vector<std::string>{"0 Alarm command (silence end) dropped: too many alarms are waiting"}));
  // At exit what cannot finish in time is killed, and what never ran is said.
  log.clear();
  busy.Finish(100ms);
  EXPECT_EQ(busy.Running(), 0);
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find("not run: the program is ending"), std::string::npos) << log.back();
}

}  // namespace
