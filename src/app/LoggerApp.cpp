#include "app/LoggerApp.h"

#include <cstdlib>

#include "app/ServiceStatus.h"
#include "app/SlotWebHost.h"
#include "audio/StreamStatus.h"
#include "audio/bass.h"
#include "base/IniFile.h"
#include "base/MsClock.h"
#include "base/Paths.h"

namespace {

// How long the alarm commands still running at exit may go on before they are killed.
constexpr auto ALARM_FINISH = std::chrono::seconds(5);
constexpr const char *STOPPING_STATUS = "Stopping: ending the files";

}  // namespace

LoggerApp::LoggerApp(const std::string &data_folder, std::function<void(unsigned message, int wparam)> post,
                     MainThreadCalls::PostFunction post_call)
    : Settings((ForceDirectories(data_folder), IncludeTrailingDelimiter(data_folder) + "Tessaret.ini")),
      Host(std::make_unique<SlotWebHost>(Slots, std::move(post))),
      HTTPServer(*Host),
      Calls(std::move(post_call)) {
  // Said first, on the log and so on standard error: this run has the defaults, and its
  // changes will not be saved (the file is never replaced by what could not be read).
  if (!Settings.ReadError().empty())
    SlotMessages.Add(
        "Cannot read the settings file " + Settings.Path() + ": " + Settings.ReadError() +
        ". Running with default settings; the file is left as it is and nothing is saved at exit.");
  // The audio library, for decoding and recording only (no output device); results ignored:
  // the slots report their own failures.
  BASS_Init(0, 44100, 0, nullptr, nullptr);
  BASS_Start();
  SetStreamCertificateCheck(ReadVerifyCertificates(Settings));
  CreateSlots();
  TimeSlotDays = TimeSlotDaysFromMinutes(ReadTimeSlotLength(Settings));
  std::vector<ControlledSlot *> view;
  for (const auto &slot : Slots) {
    controls.push_back(std::make_unique<TSlotControl>(*slot));
    view.push_back(controls.back().get());
  }
  Controller = std::make_unique<SlotController>(std::move(view), TimeSlotDays, ControllerClock::System());
  WebSettings = std::make_unique<SlotWebSettings>(
      Slots, Calls,
      [this](int index, bool input_changed, bool encoder_changed) {
        if (Controller) Controller->ApplySettings(index, input_changed, encoder_changed);
      },
      [this](const std::string &line) { SlotMessages.Add(line); });
  static_cast<SlotWebHost &>(*Host).SetSettingsHost(WebSettings.get());
  Alarms = std::make_unique<SlotAlarms>(Slots.size());
  AlarmRunner = std::make_unique<AlarmCommand>(ReadAlarmCommand(Settings), Slots.size(),
                                               [this](int slot, const std::string &text) {
                                                 if (slot >= 0 && slot < static_cast<int>(Slots.size()))
                                                   Slots[static_cast<size_t>(slot)]->Log(text);
                                               });
  Web.Read(Settings);
  WebAdminHash = Web.AdminPassword;
  WebReadOnlyHash = Web.ReadOnlyPassword;
}

LoggerApp::~LoggerApp() {
  // The server's handlers read the slots: they end first.
  Calls.Close();
  HTTPServer.Stop();
  FreeSlots();
}

void LoggerApp::Tick() {
  for (const auto &slot : Slots) slot->FlushPostedLog();
  Controller->Tick();
  WatchAlarms();
  if (Service.Enabled()) Service.TickDone(ServiceStatus(), MsClock());
}

std::string LoggerApp::ServiceStatus() const { return ServiceStatusText(Slots, WebServerError); }

void LoggerApp::CreateSlots() {
  SlotCount = ReadSlotCount(Settings);
  Slots.reserve(SlotCount);
  // Each slot logs into the message log and opens its input; no file starts before the
  // first timer tick.
  for (int i = 0; i < SlotCount; i++) {
    Slots.push_back(std::make_unique<TSlotInfo>(Settings, i));
    Slots.back()->OnLog = [this](TSlotInfo &, const std::string &text) { SlotMessages.Add(text); };
    Slots.back()->OpenInput();
  }
}

void LoggerApp::WatchAlarms() {
  const uint64_t now = MsClock();
  // The controller's boundary has run its space cleanup: whether it made room is judged now,
  // and then at every tick while the alarm is on.
  const bool boundary = Controller->LastTimeSlotStart() != alarm_boundary;
  alarm_boundary = Controller->LastTimeSlotStart();
  for (size_t i = 0; i < Slots.size(); i++) {
    TSlotInfo &slot = *Slots[i];
    SpaceCheck space;
    if (boundary || (Alarms->Active(i) & SlotAlarmBit(SlotAlarm::Cleanup))) {
      space.checked = true;
      space.short_of_space = slot.ShortOfSpace(space.free_bytes);
      space.cleanup_space_gib = slot.CleanupSpace;
    }
    for (AlarmEvent &event : Alarms->Update(i, slot.Snapshot(now), space, now)) {
      slot.Log(event.text);
      const std::string name = slot.GetName();
      AlarmRunner->Fire(
          {static_cast<int>(i), name, event.alarm, event.begin, event.seconds, name + ": " + event.text});
    }
    slot.active_alarms.store(Alarms->Active(i), std::memory_order_relaxed);
  }
  AlarmRunner->Poll();
}

void LoggerApp::FreeSlots() noexcept {
  // The alarm commands log into the slots, and the controller points into them: they go
  // first. Then the slots in index order, so that the sections are written in that order.
  try {
    if (AlarmRunner) AlarmRunner->Finish(ALARM_FINISH);
  } catch (...) {
    // Out of memory for a log line: the runs still going are killed below all the same.
  }
  AlarmRunner.reset();
  Alarms.reset();
  Controller.reset();
  controls.clear();
  for (auto &slot : Slots) slot.reset();
  Slots.clear();
}

std::string LoggerApp::StartWebServer(const std::string &port_text, const WebAccessSettings &access) {
  if (HTTPServer.Active()) return {};
  int port = 0;
  std::string trimmed = port_text;
  while (!trimmed.empty() && trimmed.front() == ' ') trimmed.erase(0, 1);
  while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
  if (!ParseInteger(trimmed, port)) port = HTTPServer.Port();
  // TESSARET_WEB_LOOPBACK=1 keeps the server on 127.0.0.1 and ::1 (test runs, or a
  // machine where a reverse proxy publishes it).
  const char *loopback = std::getenv("TESSARET_WEB_LOOPBACK");
  WebServerLimits limits;
  limits.loopback_only = loopback && std::string(loopback) == "1";
  HTTPServer.SetLimits(limits);
  Calls.Open();
  try {
    HTTPServer.Start(port, access);
  } catch (const std::exception &e) {
    std::string text = std::string("Error starting web server: ") + e.what();
    WebServerMessages.Add(text);
    WebServerError = text;
    return text;
  }
  WebServerError.clear();
  WebServerMessages.Add("Web server started");
  return {};
}

void LoggerApp::StopWebServer() {
  Calls.Close();
  HTTPServer.Stop();
  WebServerError.clear();
  WebServerMessages.Add("Web server stopped");
}

void LoggerApp::SlotMessage(unsigned message, int wparam) {
  if (!Controller) return;
  if (message == WM_SLOT_START) Controller->SlotStart(wparam);
  if (message == WM_SLOT_STOP) Controller->SlotStop(wparam);
}

void LoggerApp::CloseWebServer() {
  Service.Stopping(STOPPING_STATUS);
  WriteWebServerEnabled(Settings, HTTPServer.Active());
  Calls.Close();
  HTTPServer.Stop();
}

void LoggerApp::Close(const WebServerSettings &web) {
  Service.Stopping(STOPPING_STATUS);
  Calls.Close();
  HTTPServer.Stop();
  FreeSlots();
  web.Write(Settings);
  Settings.Flush();
}
