#include "ui/Program.h"

#include <QApplication>
#include <QSocketNotifier>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <memory>

#include "app/AudioModule.h"
#include "app/CommandLine.h"
#include "app/DataFolder.h"
#include "app/Headless.h"
#include "app/InstanceLock.h"
#include "app/SetupCommands.h"
#include "app/ShutdownSignals.h"
#include "base/IniFile.h"
#include "ui/SingleInstance.h"
#include "ui/TLoggerMainForm.h"

namespace {

constexpr auto HANDOVER_TIMEOUT = std::chrono::milliseconds(5000);
// A set-up writing the settings file holds the data folder's lock for a moment.
constexpr auto DATA_FOLDER_WAIT = std::chrono::milliseconds(3000);

QtMessageHandler qt_default_handler = nullptr;

// Headless, the offscreen platform reports every window operation it cannot do (size hints,
// raise); those lines mean nothing there and would only fill the journal.
void HeadlessMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &text) {
  if (type == QtWarningMsg && text.startsWith("This plugin does not support ")) return;
  qt_default_handler(type, context, text);
}

}  // namespace

int RunTessaret(int argc, char **argv) {
  SetCommandLine(argc, argv);
  // The set-up options change the settings file and end here, before any device or window.
  {
    std::vector<std::string> args;
    for (int i = 1; i <= ArgumentCount(); i++) args.push_back(ArgumentAt(i));
    SetupRequest setup;
    if (std::string problem = ParseSetupRequest(args, setup); !problem.empty()) {
      std::fprintf(stderr, "%s\n", problem.c_str());
      return 2;
    }
    if (setup.Any())
      return RunSetup(setup, DataFolderFromCommandLine(DefaultDataFolder()), ArgumentAt(0), stdin, stdout,
                      stderr);
  }
  // A dying encoder (or web client) is an EPIPE on its own channel; it must never end the recorder.
  std::signal(SIGPIPE, SIG_IGN);
  // Lives until the end, so that a second signal during the final save cannot cut it short.
  ShutdownSignals shutdown_signals;

  // Also in a copy that is about to hand over and end: the device list is read once per run.
  AudioModule audio;

  const bool no_display = NoDisplay();
  // Without a display Qt would abort at start; nobody can answer a dialog then either.
  if (no_display) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  QApplication::setApplicationName("Vorlisk Tessaret");
  QApplication::setDesktopFileName(INSTANCE_NAME);
  QApplication::setQuitOnLastWindowClosed(false);
  // A platform chosen by hand that draws nowhere is headless as well: a message box there
  // would wait for an answer nobody can give.
  const QString platform = QGuiApplication::platformName();
  const bool headless = no_display || platform == "offscreen" || platform == "minimal";
  if (headless) qt_default_handler = qInstallMessageHandler(HeadlessMessageHandler);
  // Qt sets the user's locale for everything; numbers written by the program (JSON, the
  // settings file) keep the C locale's decimal point.
  std::setlocale(LC_NUMERIC, "C");

  std::unique_ptr<SingleInstance> instance;
  try {
    instance = std::make_unique<SingleInstance>(QString::fromStdString(InstanceFolder()));
  } catch (const std::exception &e) {
    std::fprintf(stderr, "Single-instance check unavailable: %s\n", e.what());
  }
  if (instance) {
    switch (instance->Claim(HANDOVER_TIMEOUT)) {
      case SingleInstance::Result::HandedOver:
        return 0;
      case SingleInstance::Result::NoAnswer:
        std::fprintf(stderr,
                     "Vorlisk Tessaret is already running but did not answer; not starting a second copy\n");
        return 1;
      case SingleInstance::Result::First:
        break;
    }
  }

  SettleDataFolder();
  // One copy per data folder, whichever session or user started it: two would record the
  // same slots into the same files and write the settings file over each other.
  std::unique_ptr<InstanceLock> folder_lock;
  try {
    folder_lock = LockDataFolder(DataFolder);
  } catch (const std::exception &) {
    // A folder that cannot be written: the program runs on defaults and says so at the end.
  }
  if (folder_lock && !folder_lock->Held() && !folder_lock->Retry(DATA_FOLDER_WAIT)) {
    const int owner = folder_lock->ReadOwner();
    std::fprintf(stderr,
                 "Vorlisk Tessaret already runs on the data folder %s%s; not starting a second copy\n",
                 DataFolder.c_str(), owner > 0 ? (" (process " + std::to_string(owner) + ")").c_str() : "");
    return 1;
  }
  if (folder_lock) folder_lock->WriteOwner();
  if (headless)
    std::fprintf(stderr, "%s\n",
                 HeadlessStartLine(IniFile(DataFolder + "Tessaret.ini"), DataFolder, ArgumentAt(0)).c_str());

  TLoggerMainForm form(DataFolder, headless);
  if (instance)
    QObject::connect(instance.get(), &SingleInstance::restoreRequested, &form,
                     &TLoggerMainForm::RestoreWindow);
  QSocketNotifier shutdown(shutdown_signals.ReadFd(), QSocketNotifier::Read);
  QObject::connect(&shutdown, &QSocketNotifier::activated, &form, [&] {
    if (shutdown_signals.Drain() != 0) form.CloseWithoutQuestion();
  });
  QObject::connect(&form, &TLoggerMainForm::closed, &application, &QCoreApplication::quit,
                   Qt::QueuedConnection);
  form.show();
  int rc = application.exec();
  // Window destruction: the slots write their sections, then the settings file is flushed.
  if (!form.FormDestroy() && rc == 0) rc = 1;
  return rc;
}
