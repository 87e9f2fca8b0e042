// The real program, headless, as systemd runs a notify service: NOTIFY_SOCKET names a
// datagram socket this test reads. READY after start with the slots' status, keep-alives
// from the timer tick and none while the main thread is held up, the status as slots stop,
// and STOPPING at SIGTERM.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "AlsaTestConfig.h"
#include "DeviceKey.h"
#include "LoopbackPort.h"
#include "NotifySocket.h"
#include "ProgramProcess.h"
#include "RawHttp.h"
#include "TempDir.h"
#include "audio/devices/DeviceCatalogue.h"
#include "base/IniFile.h"
#include "base/Sqlite.h"

namespace {

using namespace std::chrono_literals;

int CountWithLine(const std::vector<NotifySocket::Message> &messages, const std::string &line, size_t from,
                  size_t to) {
  int n = 0;
  for (size_t i = from; i < to && i < messages.size(); i++) n += messages[i].Has(line);
  return n;
}

HttpReply Post(int port, const std::string &body) {
  return ParseReply(Exchange(port,
                             "POST /execute HTTP/1.1\r\nHost: x\r\n"
                             "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body));
}

}  // namespace

TEST(ServiceNotify, ReadyStatusWatchdogAndStopping) {
  TempDir dir;
  AlsaTestConfig alsa;
  ApplyEnvironment(alsa.Environment());
  EnumerateDevices();
  const std::string silence = DeviceKey("Tessaret Silence");
  const std::string gone = DeviceKey("Tessaret Gone");
  FreeDevices();
  ASSERT_NE(silence, "");
  ASSERT_NE(gone, "");

  EnvironmentList env = HeadlessEnvironment(dir);
  const int port = FreeLoopbackPort();
  {
    IniFile ini(dir / "data/Tessaret.ini");
    ini.WriteString("General", "SlotCount", "4");
    ini.WriteString("Webserver", "Port", std::to_string(port));
    ini.WriteString("Webserver", "AnonymousAccess", "Admin");
    ini.WriteString("Webserver", "Enabled", "on");
    for (int i = 0; i < 4; i++) {
      const std::string section = "Slot" + std::to_string(i);
      ini.WriteString(section, "Source", "Soundcard");
      ini.WriteString(section, "Device", i < 3 ? silence : gone);
      ini.WriteString(section, "Folder", dir / ("rec" + std::to_string(i)));
    }
    ini.Flush();
  }
  NotifySocket notify(dir / "notify");
  env.insert(env.end(), {{"NOTIFY_SOCKET", notify.Path()},
                         // Keep-alives 250 ms apart: one every tick or two.
                         {"WATCHDOG_USEC", "1000000"},
                         {"WATCHDOG_PID", ""}});
  for (const auto &e : alsa.Environment()) env.push_back(e);
  ProgramProcess program({"-rootfolder", dir / "data"}, env, dir / "program.log");

  // READY once the slots are open, their first files started and the web server runs.
  const int ready = notify.WaitFor("READY=1", 60s);
  ASSERT_GE(ready, 0) << program.Output();
  EXPECT_EQ(ParseReply(Exchange(port, GetRequest("/ws/slots"))).status, 200);
  const std::string first_status = notify.Messages()[ready].Value("STATUS");
  EXPECT_TRUE(first_status.starts_with("3 of 4 slots recording; Slot 4: Error: ")) << first_status;
  for (const char *name : {"Slot 1", "Slot 2", "Slot 3"})
    EXPECT_NE(program.Output().find(std::string(name) + ": Encoding to file"), std::string::npos) << name;

  // Keep-alives keep coming from the ticks; the unchanged status is not sent again.
  int last = ready;
  for (int i = 0; i < 4 && last >= 0; i++) last = notify.WaitFor("WATCHDOG=1", 20s, last + 1);
  ASSERT_GE(last, 0) << program.Output();
  auto messages = notify.Messages();
  EXPECT_EQ(CountWithLine(messages, "READY=1", 0, messages.size()), 1);
  for (size_t i = ready + 1; i < messages.size(); i++) EXPECT_EQ(messages[i].Value("STATUS"), "") << i;

  // Hold the main thread: a lock on slot 1's index makes its stop wait for the database.
  // The web server's threads go on answering; the ticks, and with them the keep-alives,
  // stop until the lock goes.
  {
    SqliteDb blocker(dir / "rec0/Tessaret.db");
    SqliteStatement(blocker, "BEGIN EXCLUSIVE").Step();
    const size_t before = notify.Messages().size();
    ASSERT_EQ(Post(port, "command=SLOT+1+STOP").status, 200);
    for (int i = 0; i < 3; i++) {
      std::this_thread::sleep_for(1s);
      EXPECT_EQ(ParseReply(Exchange(port, GetRequest("/ws/slot/0/recording"))).status, 200);
    }
    messages = notify.Messages();
    // One tick may have been due before the stop was handled.
    EXPECT_LE(CountWithLine(messages, "WATCHDOG=1", before, messages.size()), 1) << program.Output();
    SqliteStatement(blocker, "COMMIT").Step();
  }
  const size_t released = notify.Messages().size();
  EXPECT_GE(notify.WaitFor("WATCHDOG=1", 20s, released), 0) << program.Output();
  EXPECT_GE(
      notify.WaitFor("STATUS=2 of 3 slots recording; Slot 4: Error: " +
                         first_status.substr(std::string("3 of 4 slots recording; Slot 4: Error: ").size()),
                     20s, ready + 1),
      0)
      << program.Output();

  // SIGTERM: STOPPING, then nothing more, and an orderly end.
  program.Signal(SIGTERM);
  const int stopping = notify.WaitFor("STOPPING=1", 30s);
  ASSERT_GE(stopping, 0) << program.Output();
  ASSERT_TRUE(program.WaitFor(30s)) << program.Output();
  EXPECT_EQ(program.ExitCode(), 0) << program.Output();
  // Datagrams keep their order: once this marker is read, nothing the program sent is
  // still on its way.
  notify.Send("MARK=1");
  const int marker = notify.WaitFor("MARK=1", 10s, stopping);
  EXPECT_EQ(marker, stopping + 1);
  messages = notify.Messages();
  EXPECT_NE(messages[stopping].Value("STATUS"), "");
}
