#include "ui/Program.h"

#include <QApplication>
#include <QSocketNotifier>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <memory>

#include "app/CommandLine.h"
#include "app/DataFolder.h"
#include "app/Headless.h"
#include "app/InstanceLock.h"
#include "app/ShutdownSignals.h"
#include "audio/Engine.h"
#include "audio/bass.h"
#include "audio/devices/DeviceCatalogue.h"
#include "ui/SingleInstance.h"
#include "ui/TLoggerMainForm.h"

namespace {

constexpr auto HANDOVER_TIMEOUT = std::chrono::milliseconds(5000);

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
  // A dying encoder (or web client) is an EPIPE on its own channel; it must never end the recorder.
  std::signal(SIGPIPE, SIG_IGN);
  // Lives until the end, so that a second signal during the final save cannot cut it short.
  ShutdownSignals shutdown_signals;

  // Module set-up, also in a copy that is about to end: MsClock needs none; the capture
  // devices are listed once, and the audio library's options are set (float DSPs, playlist
  // links followed). The WMA encoder is built into the engine; the plug-in call stays in its
  // place of the set-up and does nothing. The web file list and the image store are set up
  // with their module.
  EnumerateDevices();
  BASS_SetConfig(BASS_CONFIG_FLOATDSP, 1);
  BASS_SetConfig(BASS_CONFIG_NET_PLAYLIST, 1);
  BASS_PluginLoad("wma", 0);
  // At every end: the devices are idle once the slots are gone; the encoder programs get a
  // bounded time to finish their files.
  struct AudioEnd {
    ~AudioEnd() {
      EngineShutdown();
      FreeDevices();
    }
  } audio_end;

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
  if (headless)
    std::fprintf(stderr,
                 "Vorlisk Tessaret runs headless (no display): web interface only; "
                 "settings file %sTessaret.ini\n",
                 DataFolder.c_str());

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
