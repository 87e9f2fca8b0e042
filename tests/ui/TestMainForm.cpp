// The main window in-process on the offscreen platform: what it shows, what it writes back,
// the close question, the logs, the web-server page and the restore from the tray.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTimer>
#include <QtTest/QTest>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "TempDir.h"
#include "app/Version.h"
#include "ui/LoggerTrayIcon.h"
#include "ui/SingleInstance.h"
#include "ui/TLoggerMainForm.h"

namespace {

// An answer for the next modal box, given by a timer while the box runs its own loop: the
// box is handed to check and then answered with key (or closed by check itself).
class ModalAnswer {
 public:
  ModalAnswer(std::function<void(QMessageBox *)> _check, int _key) : check(std::move(_check)), key(_key) {
    timer.setInterval(20);
    QObject::connect(&timer, &QTimer::timeout, [this] {
      auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
      if (!box) return;
      timer.stop();
      seen = true;
      check(box);
      if (key && box->isVisible()) QTest::keyClick(box, static_cast<Qt::Key>(key));
    });
    timer.start();
  }
  bool seen = false;

 private:
  QTimer timer;
  std::function<void(QMessageBox *)> check;
  int key;
};

class MainForm : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *home = std::getenv("HOME");
    saved_home = home ? home : "";
    setenv("HOME", dir.Path().c_str(), 1);
  }
  void TearDown() override {
    form.reset();
    setenv("HOME", saved_home.c_str(), 1);
  }
  std::string Data() const { return dir / "data/"; }
  std::string Ini() const { return Data() + "Tessaret.ini"; }
  void WriteIni(const std::string &text) {
    std::filesystem::create_directories(Data());
    WriteFileText(Ini(), text);
  }
  TLoggerMainForm &Create(bool headless) {
    form = std::make_unique<TLoggerMainForm>(Data(), headless);
    WebServerLimits limits;
    limits.loopback_only = true;
    form->App().HTTPServer.SetLimits(limits);
    return *form;
  }
  static std::string LastLine(QPlainTextEdit *memo) {
    return memo->document()->lastBlock().text().toStdString();
  }

  TempDir dir;
  std::string saved_home;
  std::unique_ptr<TLoggerMainForm> form;
};

TEST_F(MainForm, CreationFillsTheWindowFromTheSettings) {
  WriteIni(
      "[General]\nSlotCount=3\n"
      "[Webserver]\nPort=8080\nAdminUser=boss\nAdminPassword=0123456789ABCDEF0123456789ABCDEF\n"
      "ReadOnlyUser=guest\nReadOnlyPassword=stored-as-is\nAnonymousAccess=ReadOnly\n");
  TLoggerMainForm &f = Create(true);
  EXPECT_EQ(f.windowTitle(), "Vorlisk Tessaret");
  EXPECT_EQ(f.ui.lblVersion->text().toStdString(), VersionLabel());
  ASSERT_EQ(f.ui.pcMain->count(), 4);
  EXPECT_EQ(f.ui.pcMain->widget(0), f.ui.tsSlot);
  EXPECT_EQ(f.ui.pcMain->widget(1), f.ui.tsMessages);
  EXPECT_EQ(f.ui.pcMain->widget(2), f.ui.tsWebServer);
  EXPECT_EQ(f.ui.pcMain->widget(3), f.ui.tsAbout);
  EXPECT_EQ(f.ui.vdtSlots->count(), 3);
  EXPECT_EQ(f.ui.edWebServerPort->text(), "8080");
  EXPECT_EQ(f.ui.edWebServerAdminUser->text(), "boss");
  EXPECT_EQ(f.ui.edWebServerAdminPassword->text(), "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(f.ui.edWebServerReadOnlyUser->text(), "guest");
  EXPECT_EQ(f.ui.edWebServerReadOnlyPassword->text(), "stored-as-is");
  EXPECT_EQ(f.ui.cbAnonymousAccess->count(), 3);
  EXPECT_EQ(f.ui.cbAnonymousAccess->currentIndex(), 2);
  EXPECT_EQ(f.App().WebAdminHash, "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(f.App().WebReadOnlyHash, "stored-as-is");
  EXPECT_TRUE(f.ui.btnWebServerStart->isEnabled());
  EXPECT_FALSE(f.ui.btnWebServerStop->isEnabled());
  EXPECT_TRUE(f.btnSettings->isHidden() && f.btnStart->isHidden() && f.btnStop->isHidden());
  EXPECT_EQ(f.ui.memLog->document()->toPlainText(), "");
}

// Untouched boxes keep the stored hashes; a typed password replaces its hash; the port is
// written as typed; the anonymous choice maps to its text, and with no item the file keeps its own.
TEST_F(MainForm, WritesTheWebPageBackAtDestruction) {
  const std::string stored =
      "[Webserver]\nAdminPassword=OLDADMINHASH\nReadOnlyPassword=OLDREADHASH\n"
      "AnonymousAccess=Admin\nPort=5252\n";
  struct Case {
    std::function<void(TLoggerMainForm &)> edit;
    std::vector<std::pair<const char *, const char *>> expected;
  };
  const Case cases[] = {
      {[](TLoggerMainForm &) {},
       {{"AdminPassword", "OLDADMINHASH"},
        {"ReadOnlyPassword", "OLDREADHASH"},
        {"AnonymousAccess", "Admin"}}},
      {[](TLoggerMainForm &f) {
         f.ui.edWebServerAdminPassword->setText("secret");
         f.ui.edWebServerPort->setText("80 80x");
         f.ui.cbAnonymousAccess->setCurrentIndex(2);
       },
       {{"AdminPassword", "ABC086EB9CCF23CAD574ACB01BF9BF18"},
        {"ReadOnlyPassword", "OLDREADHASH"},
        {"Port", "80 80x"},
        {"AnonymousAccess", "ReadOnly"}}},
      {[](TLoggerMainForm &f) {
         f.ui.edWebServerReadOnlyPassword->clear();
         f.ui.cbAnonymousAccess->setCurrentIndex(-1);
         f.ui.edWebServerAdminUser->setText("admin");
       },
       {{"ReadOnlyPassword", "61CFC9E14C19CCF6C682752E35AC6991"},
        {"AnonymousAccess", "Admin"},
        {"AdminUser", "admin"}}},
  };
  for (const auto &c : cases) {
    WriteIni(stored);
    TLoggerMainForm &f = Create(true);
    c.edit(f);
    EXPECT_TRUE(f.FormDestroy());
    IniFile ini(Ini());
    for (const auto &[key, value] : c.expected)
      EXPECT_EQ(ini.ReadString("Webserver", key, "?"), value) << key;
    form.reset();
  }
}

TEST_F(MainForm, LogsKeepTheLast1000LinesWithTheNewestInView) {
  TLoggerMainForm &f = Create(true);
  f.resize(600, 400);
  f.show();
  for (int i = 1; i <= 1500; i++) {
    f.SlotLog("Slot 1: message " + std::to_string(i));
    f.WebServerLog("web " + std::to_string(i));
  }
  for (auto [memo, last] : {std::pair{f.ui.memLog, std::string("Slot 1: message ")},
                            std::pair{f.ui.memWebServerLog, std::string("web ")}}) {
    EXPECT_EQ(memo->document()->blockCount(), 1000);
    EXPECT_TRUE(memo->document()->firstBlock().text().toStdString().ends_with(": " + last + "501"));
    EXPECT_TRUE(LastLine(memo).ends_with(": " + last + "1500")) << LastLine(memo);
    EXPECT_EQ(memo->verticalScrollBar()->value(), memo->verticalScrollBar()->maximum());
  }
  EXPECT_EQ(f.App().SlotMessages.Lines().size(), 1000u);
}

TEST_F(MainForm, CloseQuestionUnlessExactlyOff) {
  struct Case {
    const char *setting;  // nullptr: absent
    bool asked;
  };
  const Case cases[] = {{nullptr, true}, {"on", true}, {"OFF", true}, {"Off", true}, {"off", false}};
  for (const auto &c : cases) {
    WriteIni(c.setting ? std::string("[General]\nCloseConfirmation=") + c.setting + "\n" : "");
    TLoggerMainForm &f = Create(false);
    f.show();
    // Enter answers with the default button, which must be No: the window stays.
    ModalAnswer answer(
        [](QMessageBox *box) {
          EXPECT_EQ(box->text(), "Exit Vorlisk Tessaret?");
          EXPECT_EQ(box->icon(), QMessageBox::NoIcon);
          EXPECT_EQ(box->standardButtons(), QMessageBox::Yes | QMessageBox::No);
          EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
        },
        Qt::Key_Return);
    bool closed = f.close();
    EXPECT_EQ(answer.seen, c.asked) << (c.setting ? c.setting : "(absent)");
    EXPECT_EQ(closed, !c.asked) << (c.setting ? c.setting : "(absent)");
    form.reset();
  }
}

TEST_F(MainForm, YesClosesAndRecordsTheWebServerState) {
  TLoggerMainForm &f = Create(false);
  f.ui.edWebServerPort->setText("0");
  f.show();
  f.ui.btnWebServerStart->click();
  ASSERT_TRUE(f.App().HTTPServer.Active());
  bool closed_signal = false;
  QObject::connect(&f, &TLoggerMainForm::closed, [&] { closed_signal = true; });
  ModalAnswer answer([](QMessageBox *box) { box->button(QMessageBox::Yes)->click(); }, 0);
  EXPECT_TRUE(f.close());
  EXPECT_TRUE(answer.seen);
  EXPECT_TRUE(closed_signal);
  EXPECT_FALSE(f.App().HTTPServer.Active());
  EXPECT_EQ(f.App().Settings.ReadString("Webserver", "Enabled", ""), "on");
}

TEST_F(MainForm, ShutdownSignalDuringTheQuestionCloses) {
  TLoggerMainForm &f = Create(false);
  f.show();
  ModalAnswer answer([&](QMessageBox *) { f.CloseWithoutQuestion(); }, 0);
  EXPECT_TRUE(f.close());
  EXPECT_TRUE(answer.seen);
}

TEST_F(MainForm, HeadlessAndSignalsNeverAsk) {
  {
    TLoggerMainForm &f = Create(true);
    f.show();
    ModalAnswer answer([](QMessageBox *box) { box->done(QMessageBox::No); }, 0);
    EXPECT_TRUE(f.close());
    QTest::qWait(50);
    EXPECT_FALSE(answer.seen);
    form.reset();
  }
  TLoggerMainForm &f = Create(false);
  f.show();
  bool closed_signal = false;
  QObject::connect(&f, &TLoggerMainForm::closed, [&] { closed_signal = true; });
  ModalAnswer answer([](QMessageBox *box) { box->done(QMessageBox::No); }, 0);
  f.CloseWithoutQuestion();
  QTest::qWait(50);
  EXPECT_FALSE(answer.seen);
  EXPECT_TRUE(closed_signal);
}

TEST_F(MainForm, WebServerButtons) {
  TLoggerMainForm &f = Create(true);
  f.ui.edWebServerPort->setText("0");
  f.ui.btnWebServerStart->click();
  ASSERT_TRUE(f.App().HTTPServer.Active());
  EXPECT_TRUE(LastLine(f.ui.memWebServerLog).ends_with(": Web server started"));
  for (QWidget *w :
       {static_cast<QWidget *>(f.ui.edWebServerPort), static_cast<QWidget *>(f.ui.edWebServerAdminUser),
        static_cast<QWidget *>(f.ui.edWebServerAdminPassword),
        static_cast<QWidget *>(f.ui.edWebServerReadOnlyUser),
        static_cast<QWidget *>(f.ui.edWebServerReadOnlyPassword),
        static_cast<QWidget *>(f.ui.btnWebServerStart)})
    EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
  EXPECT_TRUE(f.ui.btnWebServerStop->isEnabled());
  EXPECT_TRUE(f.ui.cbAnonymousAccess->isEnabled());
  f.ui.btnWebServerStop->click();
  EXPECT_FALSE(f.App().HTTPServer.Active());
  EXPECT_TRUE(LastLine(f.ui.memWebServerLog).ends_with(": Web server stopped"));
  EXPECT_TRUE(f.ui.edWebServerPort->isEnabled() && f.ui.edWebServerAdminPassword->isEnabled() &&
              f.ui.btnWebServerStart->isEnabled());
  EXPECT_FALSE(f.ui.btnWebServerStop->isEnabled());
}

// A listening socket on loopback that makes the web server's start fail.
class BusyPort {
 public:
  BusyPort() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    listen(fd, 1);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~BusyPort() { close(fd); }
  int fd, port;
};

TEST_F(MainForm, StartFailureShowsTheTextOrLogsItHeadless) {
  BusyPort busy;
  {
    TLoggerMainForm &f = Create(false);
    f.ui.edWebServerPort->setText(QString::number(busy.port));
    std::string shown;
    ModalAnswer answer(
        [&](QMessageBox *box) {
          shown = box->text().toStdString();
          EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
        },
        Qt::Key_Return);
    f.ui.btnWebServerStart->click();
    EXPECT_TRUE(answer.seen);
    EXPECT_TRUE(shown.starts_with("Error starting web server: ")) << shown;
    EXPECT_TRUE(LastLine(f.ui.memWebServerLog).ends_with(": " + shown));
    EXPECT_TRUE(f.ui.btnWebServerStart->isEnabled() && f.ui.edWebServerPort->isEnabled());
    EXPECT_FALSE(f.ui.btnWebServerStop->isEnabled());
    form.reset();
  }
  TLoggerMainForm &f = Create(true);
  f.ui.edWebServerPort->setText(QString::number(busy.port));
  ModalAnswer answer([](QMessageBox *box) { box->done(QMessageBox::Ok); }, 0);
  f.ui.btnWebServerStart->click();
  QTest::qWait(50);
  EXPECT_FALSE(answer.seen);
  EXPECT_TRUE(LastLine(f.ui.memWebServerLog).find(": Error starting web server: ") != std::string::npos);
  EXPECT_FALSE(f.App().HTTPServer.Active());
}

TEST_F(MainForm, FirstShowingStartsTheServerOnlyOnce) {
  WriteIni("[Webserver]\nEnabled=on\nPort=0\n");
  TLoggerMainForm &f = Create(true);
  EXPECT_FALSE(f.App().HTTPServer.Active());
  f.show();
  ASSERT_TRUE(f.App().HTTPServer.Active());
  EXPECT_FALSE(f.ui.btnWebServerStart->isEnabled());
  f.ui.btnWebServerStop->click();
  f.hide();
  f.show();
  EXPECT_FALSE(f.App().HTTPServer.Active());
}

TEST_F(MainForm, RestoreBringsTheWindowBackAndHidesTheTrayIcon) {
  TLoggerMainForm &f = Create(true);
  f.show();
  f.showMinimized();
  QTest::qWait(20);
  EXPECT_TRUE(f.TrayIcon->Visible());
  f.RestoreWindow();
  QTest::qWait(20);
  EXPECT_FALSE(f.isMinimized());
  EXPECT_TRUE(f.isVisible());
  EXPECT_FALSE(f.TrayIcon->Visible());
}

TEST_F(MainForm, RemoteStartAndStopArriveOnTheMainThread) {
  TLoggerMainForm &f = Create(true);
  std::thread web([&] {
    f.App().Host->PostSlotMessage(WM_SLOT_STOP, 1);
    f.App().Host->PostSlotMessage(WM_SLOT_STOP, 4);
    f.App().Host->PostSlotMessage(WM_SLOT_STOP, -1);
  });
  web.join();
  EXPECT_TRUE(f.App().Slots[1]->Enabled);  // nothing happens until the main loop runs
  QCoreApplication::processEvents();
  EXPECT_FALSE(f.App().Slots[1]->Enabled);
  EXPECT_TRUE(f.App().Slots[0]->Enabled && f.App().Slots[2]->Enabled && f.App().Slots[3]->Enabled);
}

// What a later copy sends, from a plain socket on another thread while the main loop runs:
// the reply comes once the window is back.
std::string AskOverSocket(const std::string &path, const std::string &request) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[64];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) reply.append(buf, n);
  }
  close(fd);
  return reply;
}

TEST_F(MainForm, RestoreRequestOverTheSocketRestoresTheWindow) {
  TLoggerMainForm &f = Create(true);
  f.show();
  std::filesystem::create_directories(dir / "run");
  SingleInstance instance(QString::fromStdString(dir / "run/"));
  ASSERT_EQ(instance.Claim(std::chrono::milliseconds(1000)), SingleInstance::Result::First);
  QObject::connect(&instance, &SingleInstance::restoreRequested, &f, &TLoggerMainForm::RestoreWindow);
  const std::string path = dir / "run/com.vorlisk.tessaret";

  struct Case {
    std::string request;
    std::string reply;
    bool restored;
  };
  const Case cases[] = {
      {"hello\n", "", false},
      {std::string(1000, 'x'), "", false},
      {"restore\n", "restored\n", true},
  };
  for (const auto &c : cases) {
    f.showMinimized();
    QTest::qWait(20);
    ASSERT_TRUE(f.TrayIcon->Visible());
    std::string reply;
    std::atomic<bool> done{false};
    std::thread later_copy([&] {
      reply = AskOverSocket(path, c.request);
      done = true;
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 10000));
    later_copy.join();
    EXPECT_EQ(reply, c.reply) << c.request.substr(0, 20);
    EXPECT_EQ(!f.isMinimized(), c.restored) << c.request.substr(0, 20);
    EXPECT_EQ(!f.TrayIcon->Visible(), c.restored) << c.request.substr(0, 20);
  }
  // A copy started now hands over to this one.
  std::atomic<bool> done{false};
  SingleInstance::Result result = SingleInstance::Result::First;
  std::thread later_copy([&] {
    // Its own objects live on its own thread.
    SingleInstance copy(QString::fromStdString(dir / "run/"));
    result = copy.Claim(std::chrono::milliseconds(5000));
    done = true;
  });
  EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 10000));
  later_copy.join();
  EXPECT_EQ(result, SingleInstance::Result::HandedOver);
}

}  // namespace

int main(int argc, char **argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
