// The program's state behind the window: what a run leaves in the settings file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "TempDir.h"
#include "app/LoggerApp.h"

namespace {

// Points HOME at the temporary folder for each test, so anything the app resolves under home stays
// inside it; TearDown sets it back.
class LoggerAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *home = std::getenv("HOME");
    saved_home = home ? home : "";
    setenv("HOME", dir.Path().c_str(), 1);
  }
  void TearDown() override { setenv("HOME", saved_home.c_str(), 1); }
  // The data folder with a trailing slash, the form LoggerApp is given.
  std::string Data() const { return dir / "data/"; }

  TempDir dir;
  std::string saved_home;
};

TEST_F(LoggerAppTest, EmptyStartWritesFourSlotsAndTheWebSettings) {
  {
    // The constructor creates the data folder; the null second argument means no message callback.
    LoggerApp app(Data(), nullptr);
    EXPECT_TRUE(std::filesystem::is_directory(Data()));
    EXPECT_EQ(app.SlotCount, 4);
    ASSERT_EQ(app.Slots.size(), 4u);
    EXPECT_EQ(app.Slots[3]->Name, "Slot 4");
    // Slot length in days is minutes over 1440, so the default 60 gives 60/1440.
    EXPECT_DOUBLE_EQ(app.TimeSlotDays, 60.0 / 1440);
    EXPECT_EQ(app.Web.Port, "5252");
    EXPECT_TRUE(app.SlotMessages.Lines().empty());
    // Written before Close so Enabled lands first in the Webserver section, as the expected text
    // shows.
    WriteWebServerEnabled(app.Settings, false);  // the close, before the slots are freed
    app.Close(app.Web);
  }
  IniFile ini(Data() + "Tessaret.ini");
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(ini.ReadString("Slot" + std::to_string(i), "Name", ""), "Slot " + std::to_string(i + 1));
  // With four slots, no section past Slot3 is written.
  EXPECT_FALSE(ini.HasKey("Slot4", "Name"));
  EXPECT_FALSE(ini.HasKey("General", "SlotCount"));  // never written
  std::string text = ReadFileText(Data() + "Tessaret.ini");
  // Enabled is written at the close, the slots when they are freed, the rest of [Webserver] after them.
  EXPECT_TRUE(
      text.starts_with("[Webserver]\nEnabled=off\nPort=5252\nAdminUser=\nAdminPassword=\nReadOnlyUser=\n"
                       "ReadOnlyPassword=\nAnonymousAccess=none\n[Slot0]\nEnabled=on\n"))
      << text;
  // Slot sections follow in index order.
  EXPECT_LT(text.find("[Slot2]"), text.find("[Slot3]"));
}

TEST_F(LoggerAppTest, SlotCountFromTheFileAndUnknownSectionsKept) {
  std::filesystem::create_directories(Data());
  WriteFileText(Data() + "Tessaret.ini",
                "[General]\nSlotCount=2\nTimeSlotLength=15\n[Slot5]\nName=Old slot\n[Mine]\nA=b\n");
  {
    LoggerApp app(Data(), nullptr);
    EXPECT_EQ(app.SlotCount, 2);
    EXPECT_DOUBLE_EQ(app.TimeSlotDays, 15.0 / 1440);
    // Close saves the settings it is handed, so the edited copy's port is stored as typed.
    WebServerSettings web = app.Web;
    web.Port = "not a port";
    app.Close(web);
  }
  IniFile ini(Data() + "Tessaret.ini");
  EXPECT_TRUE(ini.HasKey("Slot1", "Name"));
  // Only sections for current slots are written; the old Slot5 section from the file is left as it
  // was.
  EXPECT_FALSE(ini.HasKey("Slot2", "Name"));
  EXPECT_EQ(ini.ReadString("Slot5", "Name", ""), "Old slot");
  EXPECT_EQ(ini.ReadString("Mine", "A", ""), "b");
  EXPECT_EQ(ini.ReadString("Webserver", "Port", ""), "not a port");
  EXPECT_EQ(ini.ReadInteger("General", "SlotCount", 0), 2);
}

TEST_F(LoggerAppTest, SlotCountZeroRunsWithoutSlots) {
  std::filesystem::create_directories(Data());
  WriteFileText(Data() + "Tessaret.ini", "[General]\nSlotCount=0\n");
  LoggerApp app(Data(), nullptr);
  EXPECT_EQ(app.SlotCount, 0);
  // A count of zero is kept and gives no slots and no slot sections.
  EXPECT_TRUE(app.Slots.empty());
  app.Close(app.Web);
  EXPECT_FALSE(IniFile(Data() + "Tessaret.ini").HasKey("Slot0", "Name"));
}

// Without a usable data folder every entry reads as its default; only the save at the end fails.
TEST_F(LoggerAppTest, UnusableDataFolderReadsDefaultsAndFailsToSave) {
  WriteFileText(dir / "blocker", "a file where the folder should be");
  // The folder sits under a regular file, so it cannot be made; construction still succeeds.
  LoggerApp app(dir / "blocker/data/", nullptr);
  EXPECT_EQ(app.SlotCount, 4);
  EXPECT_EQ(app.Web.Port, "5252");
  // The failed save surfaces as a runtime_error from Close.
  EXPECT_THROW(app.Close(app.Web), std::runtime_error);
}

// Nothing is saved unless the program closes in order.
TEST_F(LoggerAppTest, NoCloseNoWrite) {
  { LoggerApp app(Data(), nullptr); }
  // Destruction alone writes no settings file.
  EXPECT_FALSE(std::filesystem::exists(Data() + "Tessaret.ini"));
}

// Web-server start and stop as the page's buttons drive them, on loopback.
class LoggerAppWeb : public LoggerAppTest {
 protected:
  void SetUp() override {
    LoggerAppTest::SetUp();
    // posted records each (message, parameter) pair the app hands its callback.
    app = std::make_unique<LoggerApp>(Data(), [this](unsigned m, int w) { posted.emplace_back(m, w); });
    WebServerLimits limits;
    limits.loopback_only = true;
    app->HTTPServer.SetLimits(limits);
  }
  void TearDown() override {
    app.reset();
    LoggerAppTest::TearDown();
  }
  std::string LastWebLine() const {
    return app->WebServerMessages.Lines().empty() ? "" : app->WebServerMessages.Lines().back();
  }

  std::unique_ptr<LoggerApp> app;
  std::vector<std::pair<unsigned, int>> posted;
};

TEST_F(LoggerAppWeb, StartStopAndThePortRule) {
  std::vector<std::string> shown;
  app->WebServerMessages.OnLine = [&](const std::string &line) { shown.push_back(line); };
  // "0" lets the system choose a free port; an empty return means success.
  EXPECT_EQ(app->StartWebServer("0", {}), "");
  ASSERT_TRUE(app->HTTPServer.Active());
  int port = app->HTTPServer.Port();
  EXPECT_NE(port, 0);
  EXPECT_TRUE(LastWebLine().ends_with(": Web server started")) << LastWebLine();
  // A start while running returns empty and logs nothing.
  EXPECT_EQ(app->StartWebServer("1", {}), "");  // running: nothing happens
  EXPECT_EQ(app->WebServerMessages.Lines().size(), 1u);
  app->StopWebServer();
  EXPECT_FALSE(app->HTTPServer.Active());
  EXPECT_TRUE(LastWebLine().ends_with(": Web server stopped")) << LastWebLine();
  // A port that is not a number starts on the port used last.
  EXPECT_EQ(app->StartWebServer("abc", {}), "");
  EXPECT_TRUE(app->HTTPServer.Active());
  EXPECT_EQ(app->HTTPServer.Port(), port);
  app->StopWebServer();
  // OnLine saw all four lines: started, stopped, started, stopped.
  EXPECT_EQ(shown.size(), 4u);
}

TEST_F(LoggerAppWeb, PortInUseIsReportedAndTheServerStaysStopped) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 on loopback lets the system choose a port; listen keeps it busy.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  // Reads back which port the system chose.
  getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  std::string port = std::to_string(ntohs(addr.sin_port));
  std::string error = app->StartWebServer(port, {});
  // Closed only after the start attempt, so the port was held throughout it.
  close(fd);
  EXPECT_TRUE(error.starts_with("Error starting web server: ")) << error;
  EXPECT_GT(error.size(), std::string("Error starting web server: ").size());
  EXPECT_TRUE(LastWebLine().ends_with(": " + error)) << LastWebLine();
  EXPECT_FALSE(app->HTTPServer.Active());
}

TEST_F(LoggerAppWeb, CloseRecordsWhetherTheServerRan) {
  ASSERT_EQ(app->StartWebServer("0", {}), "");
  // Stopping records whether the server was running: on after a running server, off on the second
  // call.
  app->CloseWebServer();
  EXPECT_FALSE(app->HTTPServer.Active());
  EXPECT_EQ(app->Settings.ReadString("Webserver", "Enabled", ""), "on");
  EXPECT_TRUE(app->WebServerEnabled());
  app->CloseWebServer();
  EXPECT_EQ(app->Settings.ReadString("Webserver", "Enabled", ""), "off");
}

TEST_F(LoggerAppWeb, RemoteStartAndStopInRangeOnly) {
  // The posted message reaches the callback and is not applied to the slot.
  app->Host->PostSlotMessage(WM_SLOT_STOP, 1);
  ASSERT_EQ(posted.size(), 1u);
  // The parameter is a slot index. -1, 4 and the int maximum are outside the four slots and change
  // nothing. Slot 1 is stopped, and slot 0 is stopped and then started again.
  for (auto [message, wparam] : {std::pair{WM_SLOT_STOP, 1},
                                 {WM_SLOT_STOP, -1},
                                 {WM_SLOT_STOP, 4},
                                 {WM_SLOT_STOP, 2147483647},
                                 {WM_SLOT_STOP, 0},
                                 {WM_SLOT_START, 0}})
    app->SlotMessage(message, wparam);
  EXPECT_TRUE(app->Slots[0]->Enabled);
  EXPECT_FALSE(app->Slots[1]->Enabled);
  EXPECT_TRUE(app->Slots[2]->Enabled && app->Slots[3]->Enabled);
  app->Close(app->Web);
  EXPECT_EQ(IniFile(Data() + "Tessaret.ini").ReadString("Slot1", "Enabled", ""), "off");
}

TEST_F(LoggerAppWeb, HostShowsTheSlotRecords) {
  // Status shows a stream slot's URL, "Error" for a sound-card slot given no device, and empty for
  // the default source.
  app->Slots[1]->Source = TSlotSource::Stream;
  app->Slots[1]->StreamURL = "http://127.0.0.1:1/x";
  app->Slots[2]->Source = TSlotSource::Soundcard;
  EXPECT_EQ(app->Host->SlotCount(), 4);
  EXPECT_EQ(app->Host->SlotStatus(0).Name, "Slot 1");
  EXPECT_EQ(app->Host->SlotStatus(0).Source, "");
  EXPECT_EQ(app->Host->SlotStatus(1).Source, "http://127.0.0.1:1/x");
  EXPECT_EQ(app->Host->SlotStatus(2).Source, "Error");
  EXPECT_FALSE(app->Host->SlotStatus(3).Recording);
  EXPECT_EQ(app->Host->SlotStatus(3).Folder, app->Slots[3]->Folder);
  // An index past the last slot throws out_of_range.
  EXPECT_THROW(app->Host->SlotStatus(4), std::out_of_range);
}

}  // namespace

namespace {

// The tick's alarm watch: a cleanup that cannot make room goes on at the boundary's cleanup
// and off once there is room, each logged once, with the alarm command run for both and the
// web host's status showing it while it is on.
TEST_F(LoggerAppTest, CleanupAlarmAtTheBoundaryWithTheAlarmCommand) {
  std::filesystem::create_directories(Data());
  const std::string script = dir / "alarm.sh";
  WriteFileText(script,
                "#!/bin/sh\necho \"$TESSARET_SLOT $TESSARET_EVENT $TESSARET_STATE $TESSARET_SECONDS\" >> '" +
                    (dir / "runs.txt") + "'\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  WriteFileText(Data() + "Tessaret.ini", "[General]\nSlotCount=2\nAlarmCommand=" + script +
                                             "\n[Slot1]\nFolder=" + (dir / "slot1") + "\n");
  LoggerApp app(Data(), nullptr);
  // 1 GiB is below the 5 GiB the cleanup wants, so the alarm goes on at the first tick.
  int64_t free_bytes = int64_t{1} << 30;
  // Free space comes from this lambda instead of the disk, so the test sets it directly.
  app.Slots[1]->FreeSpaceQuery = [&](const std::string &) { return free_bytes; };
  // Slot 0's cleanup is off, so only the second slot can raise the alarm.
  app.Slots[0]->CleanupSpaceEnabled = false;
  app.Tick();
  EXPECT_EQ(app.Slots[1]->active_alarms.load(), SlotAlarmBit(SlotAlarm::Cleanup));
  EXPECT_EQ(app.Host->SlotStatus(1).Alarms, SlotAlarmBit(SlotAlarm::Cleanup));
  EXPECT_EQ(app.Host->SlotStatus(0).Alarms, 0u);
  EXPECT_EQ(app.Host->FolderFreeBytes(1), free_bytes);
  // While it is on every tick measures again; still short, nothing is repeated.
  app.Tick();
  // 10 GiB is above the wanted amount, so the next tick turns the alarm off.
  free_bytes = int64_t{10} << 30;
  app.Tick();
  EXPECT_EQ(app.Slots[1]->active_alarms.load(), 0u);
  // Ticks keep going for up to about five seconds until no alarm run is left.
  for (int i = 0; i < 500 && app.AlarmRunner->Running() > 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    app.Tick();
  }
  // The alarm lines in order, and the runs' ends in theirs (the two interleave as the runs go).
  std::vector<std::string> alarms, runs;
  for (const std::string &line : app.SlotMessages.Lines()) {
    size_t at = line.find("Slot 2: ");
    if (at == std::string::npos) continue;
    (line.find("Alarm command") == std::string::npos ? alarms : runs).push_back(line.substr(at));
  }
  EXPECT_EQ(alarms, (std::vector<std::string>{"Slot 2: Cleanup cannot make room: 1.0 GiB free, 5 GiB wanted",
                                              "Slot 2: Enough free space again after 0 seconds"}));
  EXPECT_EQ(runs, (std::vector<std::string>{
                      "Slot 2: Alarm command (cleanup begin) ended with exit code 0, no output",
                      "Slot 2: Alarm command (cleanup end) ended with exit code 0, no output"}));
  // The script got the slot's zero-based index, so the slot logged as "Slot 2" appears as 1.
  EXPECT_EQ(ReadFileText(dir / "runs.txt"), "1 cleanup begin 0\n1 cleanup end 0\n");
  app.Close(app.Web);
}

}  // namespace
