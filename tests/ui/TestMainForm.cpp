// The main window in-process on the offscreen platform: what it shows, what it writes back,
// the close question, the logs, the web-server page and the restore from the tray.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTimer>
#include <QUrl>
#include <QtTest/QTest>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "ModalAnswer.h"
#include "TempDir.h"
#include "UiTestDevices.h"
#include "app/Version.h"
#include "audio/devices/DeviceCatalogue.h"
#include "ui/LoggerTrayIcon.h"
#include "ui/SingleInstance.h"
#include "ui/SlotListView.h"
#include "ui/TConfigureSlotForm.h"
#include "ui/TLoggerMainForm.h"

namespace {

using BoxAnswer = ModalAnswer<QMessageBox>;

// Each test gets a fresh temporary folder that serves as HOME and holds the data folder; the
// fixture owns the form so that TearDown can destroy it before HOME is put back.
class MainForm : public ::testing::Test {
 protected:
  // The old HOME is kept (as an empty string when it was unset), and HOME is pointed at the
  // temporary folder, so that any path the form derives from HOME lies inside the test's own
  // folder.
  void SetUp() override {
    const char *home = std::getenv("HOME");
    saved_home = home ? home : "";
    setenv("HOME", dir.Path().c_str(), 1);
  }
  // The order matters: the form goes first, while HOME still names the temporary folder, so
  // whatever its destruction writes stays there. Only then is HOME restored.
  void TearDown() override {
    form.reset();
    setenv("HOME", saved_home.c_str(), 1);
  }
  // The trailing slash is part of the data folder as the form takes it, and Ini() appends the file
  // name directly to it.
  std::string Data() const { return dir / "data/"; }
  std::string Ini() const { return Data() + "Tessaret.ini"; }
  // TempDir starts empty, so the data folder is created before the file is written. Tests that
  // never call WriteIni run the form with no settings file at all.
  void WriteIni(const std::string &text) {
    std::filesystem::create_directories(Data());
    WriteFileText(Ini(), text);
  }
  // Ownership stays in the fixture, and the caller only gets a reference; a test that builds a
  // second form resets the first one before doing so. Passing headless as true is the mode in
  // which these tests expect no message box. The web server is limited to loopback before any test
  // can start it.
  TLoggerMainForm &Create(bool headless) {
    form = std::make_unique<TLoggerMainForm>(Data(), headless);
    WebServerLimits limits;
    limits.loopback_only = true;
    form->App().HTTPServer.SetLimits(limits);
    return *form;
  }
  // The last block of the memo is its newest log line. Log lines carry a prefix ending in ": ", so
  // the tests compare with ends_with rather than equality.
  static std::string LastLine(QPlainTextEdit *memo) {
    return memo->document()->lastBlock().text().toStdString();
  }

  TempDir dir;
  std::string saved_home;
  std::unique_ptr<TLoggerMainForm> form;
};

// With the stored [Webserver] values, the page shows the user names as they are and the password
// boxes show the stored text unchanged.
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
  EXPECT_EQ(f.ui.vdtSlots->RowCount(), 3);
  EXPECT_EQ(f.ui.vdtSlots->FocusedRow(), -1);
  EXPECT_EQ(f.ui.edWebServerPort->text(), "8080");
  EXPECT_EQ(f.ui.edWebServerAdminUser->text(), "boss");
  EXPECT_EQ(f.ui.edWebServerAdminPassword->text(), "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(f.ui.edWebServerReadOnlyUser->text(), "guest");
  EXPECT_EQ(f.ui.edWebServerReadOnlyPassword->text(), "stored-as-is");
  EXPECT_EQ(f.ui.cbAnonymousAccess->count(), 3);
  // "ReadOnly" selects item 2 of the three; the second case of WritesTheWebPageBackAtDestruction
  // maps index 2 back to "ReadOnly".
  EXPECT_EQ(f.ui.cbAnonymousAccess->currentIndex(), 2);
  // The stored password values reach the app unchanged: they are taken as hashes already and are
  // not hashed again.
  EXPECT_EQ(f.App().WebAdminHash, "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(f.App().WebReadOnlyHash, "stored-as-is");
  EXPECT_TRUE(f.ui.btnWebServerStart->isEnabled());
  EXPECT_FALSE(f.ui.btnWebServerStop->isEnabled());
  // No row is focused, so the three row buttons are all hidden.
  EXPECT_TRUE(f.btnSettings->isHidden() && f.btnStart->isHidden() && f.btnStop->isHidden());
  EXPECT_EQ(f.ui.memLog->document()->toPlainText(), "");
}

// Untouched boxes keep the stored hashes; a typed password replaces its hash; the port is
// written as typed; the anonymous choice maps to its text, and with no item the file keeps its own.
TEST_F(MainForm, WritesTheWebPageBackAtDestruction) {
  // Each case starts from this same file, rewritten before every form is built.
  const std::string stored =
      "[Webserver]\nAdminPassword=OLDADMINHASH\nReadOnlyPassword=OLDREADHASH\n"
      "AnonymousAccess=Admin\nPort=5252\n";
  // The edit is applied to a fresh form. Only the listed [Webserver] keys are checked afterwards;
  // any other key may hold anything.
  struct Case {
    std::function<void(TLoggerMainForm &)> edit;
    std::vector<std::pair<const char *, const char *>> expected;
  };
  // Case one changes nothing and keeps both hashes and "Admin". Case two types a password, which
  // becomes a new 32-hex-digit hash, and a port that is not a number, which is written as typed.
  // Case three clears a box, which counts as typed, so the empty password gets its own hash; index
  // -1 leaves AnonymousAccess as stored.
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
       {{"AdminPassword", "ABE2A76946B94BB1AF5CAC529A748E33"},
        {"ReadOnlyPassword", "OLDREADHASH"},
        {"Port", "80 80x"},
        {"AnonymousAccess", "ReadOnly"}}},
      {[](TLoggerMainForm &f) {
         f.ui.edWebServerReadOnlyPassword->clear();
         f.ui.cbAnonymousAccess->setCurrentIndex(-1);
         f.ui.edWebServerAdminUser->setText("admin");
       },
       {{"ReadOnlyPassword", "615AEA3F5750ED18BE5F2DFBFFB5692D"},
        {"AnonymousAccess", "Admin"},
        {"AdminUser", "admin"}}},
  };
  // FormDestroy must return true and write the settings. The file is then read back with "?" as
  // the default, so a key that was never written fails visibly as "?".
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
    // The scroll bar stands at its maximum, so the newest line is the one in view.
    EXPECT_EQ(memo->verticalScrollBar()->value(), memo->verticalScrollBar()->maximum());
  }
  // The app's own list of slot messages is capped at the same 1000 lines.
  EXPECT_EQ(f.App().SlotMessages.Lines().size(), 1000u);
}

// Only the exact lowercase "off" skips the question. An absent key, "on", "OFF" and "Off" all ask.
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
    BoxAnswer answer(
        [](QMessageBox *box) {
          EXPECT_EQ(box->text(), "Exit Vorlisk Tessaret?");
          EXPECT_EQ(box->icon(), QMessageBox::NoIcon);
          EXPECT_EQ(box->standardButtons(), QMessageBox::Yes | QMessageBox::No);
          EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
        },
        Qt::Key_Return);
    // close() reports whether the window really closed. When the box is answered with Return, the
    // default No keeps the window open, so closed is false whenever the question was asked.
    bool closed = f.close();
    EXPECT_EQ(answer.seen, c.asked) << (c.setting ? c.setting : "(absent)");
    EXPECT_EQ(closed, !c.asked) << (c.setting ? c.setting : "(absent)");
    // The form is reset before the next case so that each case starts from a new form over the
    // rewritten file.
    form.reset();
  }
}

// Port "0" lets the system choose a free port, so the start cannot clash. After Yes, the window
// closes, emits closed and stops the server, yet the settings record Enabled=on: the state the
// server was in when the window was closed.
TEST_F(MainForm, YesClosesAndRecordsTheWebServerState) {
  TLoggerMainForm &f = Create(false);
  f.ui.edWebServerPort->setText("0");
  f.show();
  f.ui.btnWebServerStart->click();
  ASSERT_TRUE(f.App().HTTPServer.Active());
  bool closed_signal = false;
  QObject::connect(&f, &TLoggerMainForm::closed, [&] { closed_signal = true; });
  BoxAnswer answer([](QMessageBox *box) { box->button(QMessageBox::Yes)->click(); }, 0);
  EXPECT_TRUE(f.close());
  EXPECT_TRUE(answer.seen);
  EXPECT_TRUE(closed_signal);
  EXPECT_FALSE(f.App().HTTPServer.Active());
  EXPECT_EQ(f.App().Settings.ReadString("Webserver", "Enabled", ""), "on");
}

// CloseWithoutQuestion, called while the box is still open, ends the question, and close() then
// returns true.
TEST_F(MainForm, ShutdownSignalDuringTheQuestionCloses) {
  TLoggerMainForm &f = Create(false);
  f.show();
  BoxAnswer answer([&](QMessageBox *) { f.CloseWithoutQuestion(); }, 0);
  EXPECT_TRUE(f.close());
  EXPECT_TRUE(answer.seen);
}

// Two paths must not show a box: closing a headless form, and CloseWithoutQuestion on a normal
// form. Each is followed by processEvents, so a box deferred to the event loop would still be
// caught.
TEST_F(MainForm, HeadlessAndSignalsNeverAsk) {
  {
    TLoggerMainForm &f = Create(true);
    f.show();
    BoxAnswer answer([](QMessageBox *box) { box->done(QMessageBox::No); }, 0);
    EXPECT_TRUE(f.close());
    // A question is asked inside close(); one put off to the event loop would be asked here.
    QCoreApplication::processEvents();
    EXPECT_FALSE(answer.seen);
    form.reset();
  }
  TLoggerMainForm &f = Create(false);
  f.show();
  bool closed_signal = false;
  QObject::connect(&f, &TLoggerMainForm::closed, [&] { closed_signal = true; });
  BoxAnswer answer([](QMessageBox *box) { box->done(QMessageBox::No); }, 0);
  f.CloseWithoutQuestion();
  QCoreApplication::processEvents();
  EXPECT_FALSE(answer.seen);
  EXPECT_TRUE(closed_signal);
}

// While the server runs, the port, user and password boxes and Start are disabled, but Stop and
// the anonymous choice stay enabled. A stop reverses all of it and logs the stop.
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
  // Binding to loopback with port 0 lets the system choose a port; getsockname then reads that
  // port back. The listening socket holds the port until the object is destroyed.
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
  // port is kept in host byte order, ready for the port box.
  int fd, port;
};

// A normal form shows an Ok-only box whose text starts with "Error starting web server: " and logs
// the same text, then leaves the buttons in their stopped state. A headless form only logs the
// failure.
TEST_F(MainForm, StartFailureShowsTheTextOrLogsItHeadless) {
  BusyPort busy;
  {
    TLoggerMainForm &f = Create(false);
    f.ui.edWebServerPort->setText(QString::number(busy.port));
    std::string shown;
    BoxAnswer answer(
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
  BoxAnswer answer([](QMessageBox *box) { box->done(QMessageBox::Ok); }, 0);
  f.ui.btnWebServerStart->click();
  // Headless, the failure is logged and no box is shown, not even one put off to the loop.
  QCoreApplication::processEvents();
  EXPECT_FALSE(answer.seen);
  EXPECT_TRUE(LastLine(f.ui.memWebServerLog).find(": Error starting web server: ") != std::string::npos);
  EXPECT_FALSE(f.App().HTTPServer.Active());
}

// Enabled=on does not start the server at construction; the first show does. After a manual stop,
// hiding and showing again does not restart it.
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

// Even headless and offscreen, minimising shows the tray icon, and RestoreWindow brings the window
// back and hides the icon again.
TEST_F(MainForm, RestoreBringsTheWindowBackAndHidesTheTrayIcon) {
  TLoggerMainForm &f = Create(true);
  f.show();
  f.showMinimized();
  EXPECT_TRUE(QTest::qWaitFor([&] { return f.TrayIcon->Visible(); }, 5000));
  f.RestoreWindow();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !f.isMinimized() && f.isVisible(); }, 5000));
  EXPECT_FALSE(f.TrayIcon->Visible());
}

// The posts come from another thread and are only queued. Slot 1 changes only when processEvents
// runs them on the main thread; the posts for 4 and -1 leave slots 0, 2 and 3 enabled.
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
  // An empty string comes back if the connect or the send fails. Otherwise the reply is read until
  // the server closes the connection, or until the 5 s receive timeout ends a read that never
  // returns.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zeroed, and at most size - 1 bytes are copied, so sun_path always ends in a
  // terminator.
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

// The window only restores when the main loop delivers restoreRequested. The later copy therefore
// runs on a thread while qWaitFor keeps the loop turning.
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
  // A line other than "restore" gets no reply and no restore, and so do 1000 bytes with no
  // newline. Only "restore\n" is answered, with "restored\n", and brings the window back.
  const Case cases[] = {
      {"hello\n", "", false},
      {std::string(1000, 'x'), "", false},
      {"restore\n", "restored\n", true},
  };
  for (const auto &c : cases) {
    // Each case minimises first, so that a restore, or the lack of one, can be seen in isMinimized
    // and the tray icon.
    f.showMinimized();
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.TrayIcon->Visible(); }, 5000));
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
  // Claim in this second object finds the first claim still held, so it must report HandedOver
  // rather than First.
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

// The folder a desktop would open, caught instead of starting a file manager.
class UrlCatcher : public QObject {
  Q_OBJECT

 public:
  // Registering for the "file" scheme makes QDesktopServices send file URLs to the slot Open,
  // which is looked up by name, instead of starting a program. The destructor removes the handler
  // again. Q_OBJECT and the moc include at the end of the file provide that slot.
  UrlCatcher() { QDesktopServices::setUrlHandler("file", this, "Open"); }
  ~UrlCatcher() override { QDesktopServices::unsetUrlHandler("file"); }
  // The URLs are kept in the order in which the form asked to open them.
  std::vector<QUrl> opened;

 public slots:
  void Open(const QUrl &url) { opened.push_back(url); }
};

namespace {

// Slot 0 has no device and slot 1 has an invalid one. Both errors were logged before the window
// existed, and they still appear in the memo as exactly two lines; the unnamed slot is shown as
// "Slot 1", numbered from one.
TEST_F(MainForm, StartUpMessagesOfTheSlotsAreInTheLog) {
  WriteIni(
      "[General]\nSlotCount=2\n[Slot0]\nSource=Soundcard\n[Slot1]\nName=Studio\nSource=Soundcard\nDevice=WDM:"
      "999\n");
  TLoggerMainForm &f = Create(true);
  // Logged while the slots opened their inputs, before the window existed.
  const QString text = f.ui.memLog->document()->toPlainText();
  EXPECT_TRUE(text.contains(": Slot 1: Recording error: No device selected")) << text.toStdString();
  EXPECT_TRUE(text.contains(": Studio: Recording error: Invalid device")) << text.toStdString();
  EXPECT_EQ(f.ui.memLog->document()->blockCount(), 2);
}

// The focused row grows by 30 pixels and carries the three buttons in that strip: Settings
// at 58, Start and Stop 208 and 104 pixels from the right edge, following it on a resize.
TEST_F(MainForm, RowButtonsSitOnTheFocusedRow) {
  TLoggerMainForm &f = Create(true);
  f.resize(700, 500);
  f.show();
  SlotListView &list = *f.ui.vdtSlots;
  list.setFocus();
  list.SetFocusedRow(1);
  EXPECT_EQ(list.RowHeight(0), SlotListView::DEFAULT_ROW_HEIGHT);
  // Only the focused row grows, by the 30-pixel strip, and the rows below it move down by the same
  // amount.
  EXPECT_EQ(list.RowHeight(1), SlotListView::DEFAULT_ROW_HEIGHT + 30);
  EXPECT_EQ(list.RowRect(2).top(), list.RowRect(1).top() + SlotListView::DEFAULT_ROW_HEIGHT + 30);
  auto check = [&](int width) {
    const QRect row = list.RowRect(1);
    EXPECT_EQ(row.width(), width);
    const int strip = row.top() + row.height() - 30;
    EXPECT_EQ(f.btnSettings->pos(), QPoint(58, strip));
    EXPECT_EQ(f.btnStart->pos(), QPoint(width - 208, strip));
    EXPECT_EQ(f.btnStop->pos(), QPoint(width - 104, strip));
    for (QPushButton *b : {f.btnSettings, f.btnStart, f.btnStop}) {
      EXPECT_TRUE(b->isVisible()) << b->objectName().toStdString();
      EXPECT_LE(b->geometry().bottom(), row.bottom());
    }
  };
  check(list.viewport()->width());
  const int before = list.viewport()->width();
  f.resize(900, 500);
  // The viewport takes its new width through events, so the test waits for it before checking that
  // the buttons moved with the right edge.
  ASSERT_TRUE(QTest::qWaitFor([&] { return list.viewport()->width() > before; }, 5000));
  check(list.viewport()->width());

  // Another row takes the focus and the buttons; Escape then removes the focus.
  QTest::keyClick(&list, Qt::Key_Down);
  // Down moves the focus to row 2. Row 1 shrinks back and the buttons move to the strip of row 2;
  // Escape then clears the focus and hides them.
  EXPECT_EQ(list.FocusedRow(), 2);
  EXPECT_EQ(list.RowHeight(1), SlotListView::DEFAULT_ROW_HEIGHT);
  EXPECT_EQ(f.btnStart->y(), list.RowRect(2).top() + list.RowRect(2).height() - 30);
  QTest::keyClick(&list, Qt::Key_Escape);
  EXPECT_EQ(list.FocusedRow(), -1);
  EXPECT_EQ(list.RowHeight(2), SlotListView::DEFAULT_ROW_HEIGHT);
  for (QPushButton *b : {f.btnSettings, f.btnStart, f.btnStop}) EXPECT_FALSE(b->isVisible());
  // A click on a row focuses it.
  QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, list.RowRect(0).center());
  EXPECT_EQ(list.FocusedRow(), 0);
  EXPECT_TRUE(f.btnStop->isVisible());
}

// Slot 0 has no input, so neither button is enabled. Slot 1 streams from an unreachable port but
// is enabled, so Stop is. Slot 2 has Enabled=off, so Start is.
TEST_F(MainForm, StartAndStopFollowTheFocusedSlot) {
  WriteIni(
      "[General]\nSlotCount=3\n"
      "[Slot1]\nSource=Stream\nStreamURL=http://127.0.0.1:1/\n"
      "[Slot2]\nSource=Stream\nStreamURL=http://127.0.0.1:1/\nEnabled=off\n");
  TLoggerMainForm &f = Create(true);
  f.show();
  SlotListView &list = *f.ui.vdtSlots;
  struct Case {
    int row;
    bool start, stop;
  };
  // No input: neither; running: Stop; stopped: Start. Settings is always there.
  for (const Case &c : {Case{0, false, false}, Case{1, false, true}, Case{2, true, false}}) {
    list.SetFocusedRow(c.row);
    EXPECT_EQ(f.btnStart->isEnabled(), c.start) << c.row;
    EXPECT_EQ(f.btnStop->isEnabled(), c.stop) << c.row;
    EXPECT_TRUE(f.btnSettings->isEnabled());
  }
  list.SetFocusedRow(1);
  // Stop disables the slot and swaps the enabled buttons; Start enables it again and swaps them
  // back.
  f.btnStop->click();
  EXPECT_FALSE(f.App().Slots[1]->Enabled);
  EXPECT_TRUE(f.btnStart->isEnabled());
  EXPECT_FALSE(f.btnStop->isEnabled());
  f.btnStart->click();
  EXPECT_TRUE(f.App().Slots[1]->Enabled);
  EXPECT_FALSE(f.btnStart->isEnabled());
  EXPECT_TRUE(f.btnStop->isEnabled());
  // A stop from the web arrives for the focused slot: its buttons follow.
  f.App().Host->PostSlotMessage(WM_SLOT_STOP, 1);
  // A stop posted for the focused slot is delivered by processEvents, and the row's buttons follow
  // it.
  QCoreApplication::processEvents();
  EXPECT_TRUE(f.btnStart->isEnabled());
}

TEST_F(MainForm, OpenFolderNeedsAFocusedRow) {
  // The folder name contains a space, which QUrl::fromLocalFile must carry through to the opened
  // URL.
  WriteIni("[General]\nSlotCount=2\n[Slot1]\nFolder=" + (dir / "studio b") + "\n");
  TLoggerMainForm &f = Create(true);
  f.show();
  UrlCatcher catcher;
  // With no focused row, the click opens nothing.
  f.miOpenFolderClick();
  EXPECT_TRUE(catcher.opened.empty());
  f.ui.vdtSlots->SetFocusedRow(1);
  f.miOpenFolder->trigger();
  ASSERT_EQ(catcher.opened.size(), 1u);
  EXPECT_EQ(catcher.opened[0], QUrl::fromLocalFile(QString::fromStdString(dir / "studio b")));
}

TEST_F(MainForm, RowsShowTheirSlotsAtEachTick) {
  WriteIni("[General]\nSlotCount=2\n[Slot0]\nName=Off air\n[Slot1]\nSource=Soundcard\n");
  TLoggerMainForm &f = Create(true);
  // One tick is run by hand: the rows take name, input text, icon and error flag from their slots,
  // and LevelDecay takes the value that LevelDecay(250) gives.
  f.timTimerTimer();
  EXPECT_EQ(f.Row(0).Name, "Off air");
  EXPECT_EQ(f.Row(0).Input, "Disabled");
  EXPECT_EQ(f.Row(0).Icon, RowIcon::Disabled);
  EXPECT_EQ(f.Row(1).Input, "Error: No device selected");
  EXPECT_TRUE(f.Row(1).InputError);
  EXPECT_NEAR(f.LevelDecay, LevelDecay(250), 1e-7);
}

// The Settings button of the focused row: the dialog for that slot, and after OK the
// controller's reaction; Cancel leaves everything alone.
TEST_F(MainForm, SettingsOkOpensTheNewInputAndStartsAFile) {
  // The test needs the index of the silent device in the device list; an index below 0 means it is
  // not there.
  const int silence = DeviceItemNamed("WDM: Tessaret Silence");
  ASSERT_GE(silence, 0);
  // No file before the first tick, and a slot that never cuts on its own.
  WriteIni("[General]\nSlotCount=2\n[Slot1]\nNoAutoRotate=on\nFolder=" + (dir / "rec") + "\n");
  TLoggerMainForm &f = Create(true);
  f.show();
  TSlotInfo &slot = *f.App().Slots[1];
  f.btnSettingsClick();  // no focused row: nothing
  f.ui.vdtSlots->SetFocusedRow(1);

  {
    ModalAnswer<TConfigureSlotForm> cancel(
        [](TConfigureSlotForm *d) {
          d->ui.edName->setText("Never");
          d->ui.btnCancel->click();
        },
        0);
    f.btnSettings->click();
    EXPECT_TRUE(cancel.seen);
  }
  // Cancel leaves the default name "Slot 2", numbered from one for index 1, and no device opened.
  EXPECT_EQ(slot.GetName(), "Slot 2");
  EXPECT_EQ(slot.ActiveDevice.load(), nullptr);

  {
    ModalAnswer<TConfigureSlotForm> set_up(
        [&](TConfigureSlotForm *d) {
          // The dialog edits this very slot object, not a copy of it.
          EXPECT_EQ(&d->Slot, &slot);
          d->ui.edName->setText("Studio");
          d->ui.cbDevice->setCurrentIndex(silence);
          d->ui.btnOk->click();
        },
        0);
    f.btnSettings->click();
    EXPECT_TRUE(set_up.seen);
  }
  // The input opened and, although the slot never cuts on its own, a file started.
  EXPECT_EQ(slot.GetName(), "Studio");
  EXPECT_EQ(slot.ActiveDevice.load(), DeviceList().at(silence).device);
  EXPECT_TRUE(slot.IsRecording()) << slot.GetErrorText();
  EXPECT_EQ(f.Row(1).Name, "Studio");
  EXPECT_EQ(f.Row(1).Icon, RowIcon::Ok);
  EXPECT_TRUE(f.btnStop->isEnabled());
  const std::string first = slot.GetCurrentFile();

  // Unchanged settings keep the running file.
  {
    // OK with nothing changed keeps the running file instead of starting a new one.
    ModalAnswer<TConfigureSlotForm> ok([](TConfigureSlotForm *d) { d->ui.btnOk->click(); }, 0);
    f.btnSettings->click();
  }
  EXPECT_EQ(slot.GetCurrentFile(), first);
}

}  // namespace

#include "TestMainForm.moc"
