// The service manager's side of ServiceNotifier: what reaches a notification socket, and
// when nothing must.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "NotifySocket.h"
#include "TempDir.h"
#include "app/ServiceNotifier.h"

namespace {

using namespace std::chrono_literals;

// Sets the service manager's variables for one test and removes them afterwards.
class ServiceEnvironment : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char *name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) unsetenv(name);
  }
  void Set(const char *name, const std::string &value) { setenv(name, value.c_str(), 1); }
  // The datagrams that came before a marker sent now: datagrams on one socket keep their
  // order, so once the marker is read, nothing sent earlier is still on its way.
  std::vector<std::string> Received() {
    socket.Send("MARK=1");
    int marker = socket.WaitFor("MARK=1", 10s, seen);
    EXPECT_GE(marker, 0);
    std::vector<std::string> texts;
    auto messages = socket.Messages();
    for (size_t i = seen; i < static_cast<size_t>(marker); i++) texts.push_back(messages[i].text);
    seen = marker + 1;
    return texts;
  }

  TempDir dir;
  NotifySocket socket{dir / "notify"};
  size_t seen = 0;
};

using Texts = std::vector<std::string>;

TEST_F(ServiceEnvironment, WithoutNotifySocketNothingIsSent) {
  Set("WATCHDOG_USEC", "1000000");
  ServiceNotifier notifier;
  EXPECT_FALSE(notifier.Enabled());
  notifier.TickDone("1 of 1 slots recording", 1000);
  notifier.TickDone("1 of 1 slots recording", 5000);
  notifier.Stopping("Stopping");
  EXPECT_EQ(Received(), Texts{});
}

// READY once with the first status; the status again only when it changed; keep-alives a
// quarter of the watchdog's interval apart; STOPPING once, and nothing after it.
TEST_F(ServiceEnvironment, ReadyStatusKeepAliveAndStopping) {
  Set("NOTIFY_SOCKET", socket.Path());
  Set("WATCHDOG_USEC", "2000000");
  ServiceNotifier notifier;
  ASSERT_TRUE(notifier.Enabled());
  EXPECT_EQ(notifier.KeepAliveMs(), 500u);

  notifier.TickDone("3 of 4 slots recording", 10'000);
  EXPECT_EQ(Received(), Texts{"READY=1\nSTATUS=3 of 4 slots recording\nWATCHDOG=1\n"});
  notifier.TickDone("3 of 4 slots recording", 10'250);
  EXPECT_EQ(Received(), Texts{});
  // A line break in an error text would end the status and start an assignment of its own.
  notifier.TickDone("2 of 4 slots recording; Slot 1: Error: bad\nREADY=1", 10'499);
  EXPECT_EQ(Received(), Texts{"STATUS=2 of 4 slots recording; Slot 1: Error: bad READY=1\n"});
  notifier.TickDone("2 of 4 slots recording; Slot 1: Error: bad\nREADY=1", 10'500);
  EXPECT_EQ(Received(), Texts{"WATCHDOG=1\n"});
  notifier.TickDone("4 of 4 slots recording", 11'100);
  EXPECT_EQ(Received(), Texts{"STATUS=4 of 4 slots recording\nWATCHDOG=1\n"});

  notifier.Stopping("Stopping");
  notifier.Stopping("Stopping again");
  notifier.TickDone("0 of 4 slots recording", 20'000);
  EXPECT_EQ(Received(), Texts{"STOPPING=1\nSTATUS=Stopping\n"});
}

// The watchdog is meant for the process WATCHDOG_PID names; without WATCHDOG_USEC there is
// none, and READY and STATUS still go.
TEST_F(ServiceEnvironment, KeepAlivesOnlyForTheWatchdogOfThisProcess) {
  Set("NOTIFY_SOCKET", socket.Path());
  struct Case {
    const char *usec;
    std::string pid;
    uint64_t keep_alive_ms;
  };
  for (const Case &c :
       {Case{"4000000", std::to_string(getpid()), 1000}, Case{"4000000", "1", 0}, Case{nullptr, "", 0}}) {
    SCOPED_TRACE(std::string(c.usec ? c.usec : "(none)") + " " + c.pid);
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
    if (c.usec) Set("WATCHDOG_USEC", c.usec);
    if (!c.pid.empty()) Set("WATCHDOG_PID", c.pid);
    ServiceNotifier notifier;
    EXPECT_EQ(notifier.KeepAliveMs(), c.keep_alive_ms);
    notifier.TickDone("0 of 0 slots recording", 1000);
    notifier.TickDone("0 of 0 slots recording", 9000);
    Texts expected{"READY=1\nSTATUS=0 of 0 slots recording\n"};
    if (c.keep_alive_ms) expected = {"READY=1\nSTATUS=0 of 0 slots recording\nWATCHDOG=1\n", "WATCHDOG=1\n"};
    EXPECT_EQ(Received(), expected);
  }
}

}  // namespace
