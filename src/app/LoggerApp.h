#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/AlarmCommand.h"
#include "app/AppSettings.h"
#include "app/EventLog.h"
#include "app/MainThreadCalls.h"
#include "app/ServiceNotifier.h"
#include "app/SlotAlarms.h"
#include "app/SlotController.h"
#include "app/SlotWebSettings.h"
#include "app/TSlotControl.h"
#include "base/IniFile.h"
#include "slots/TSlotInfo.h"
#include "web/HTTPServer.h"

// The program's state behind the main window: the open settings file, the slots, the
// time-slot length, the [Webserver] entries, the web server and the two event logs. The
// window shows it and forwards its handlers here. Main thread only.
class LoggerApp {
 public:
  // Window creation: opens data_folder + "Tessaret.ini" (creating the folder; a missing or
  // unreadable file reads as empty, and one that exists but cannot be read is said so in the
  // slots' message log and is never replaced: Close then throws), creates the slots in index
  // order (each reads its section; before that [General] VerifyCertificates is read and given
  // to the engine's streams), then reads [General] TimeSlotLength and the [Webserver] entries (the two
  // hashes into WebAdminHash and WebReadOnlyHash). post carries the web service's start and
  // stop to the main thread, where they end in SlotMessage; it must return at once.
  // post_call queues any call to the main thread (the settings page's requests, which wait
  // for it, bounded); without it the settings page answers that the recorder is busy.
  LoggerApp(const std::string &data_folder, std::function<void(unsigned message, int wparam)> post,
            MainThreadCalls::PostFunction post_call = nullptr);
  // Frees what Close did not (nothing is flushed then).
  ~LoggerApp();
  LoggerApp(const LoggerApp &) = delete;
  LoggerApp &operator=(const LoggerApp &) = delete;

  IniFile Settings;
  int SlotCount = 0;                               // fixed for the run
  std::vector<std::unique_ptr<TSlotInfo>> Slots;  // Slots[i] is slot number i
  double TimeSlotDays = 60.0 / 1440;               // [General] TimeSlotLength in days
  WebServerSettings Web;                           // the [Webserver] entries as read at start
  std::string WebAdminHash;                        // what [Webserver] AdminPassword gets at exit
  std::string WebReadOnlyHash;                     // what [Webserver] ReadOnlyPassword gets at exit
  EventLog SlotMessages;                           // the slots' message log
  EventLog WebServerMessages;                      // the web server's log
  std::unique_ptr<WebHost> Host;                   // what the web server serves: the slots
  ::HTTPServer HTTPServer;                         // the web server; stopped before the slots go
  std::unique_ptr<SlotController> Controller;      // the time-slot clock over the slots
  ServiceNotifier Service;                         // readiness, status and watchdog for systemd
  MainThreadCalls Calls;                           // the web server's calls into the main thread
  std::unique_ptr<SlotWebSettings> WebSettings;    // the settings page's side of the slots
  std::string WebServerError;                      // the last failed start of the web server

  std::unique_ptr<SlotAlarms> Alarms;         // the slots' alarms, from tick to tick
  std::unique_ptr<AlarmCommand> AlarmRunner;  // [General] AlarmCommand for each alarm event

  // One tick of timTimer: the lines the slots' stream threads left for the log, then
  // boundaries, cleanup, encoder restarts, then the alarms; then, the tick having run, the
  // service manager hears of it (READY at the first tick, which comes after the window's first
  // showing and so after the web server's start; the status; the watchdog).
  void Tick();
  // The status line the service manager shows (ServiceStatusText).
  std::string ServiceStatus() const;

  // [General] CloseConfirmation, read at each close request.
  bool CloseConfirmation() const { return ReadCloseConfirmation(Settings); }
  // [Webserver] Enabled, read at the first showing of the window.
  bool WebServerEnabled() const { return ReadWebServerEnabled(Settings); }

  // Starts the web server unless it runs: the port is port_text as a whole number, or the
  // port used last when it is none. Logs "Web server started"; on failure logs and returns
  // "Error starting web server: %s" with the failure's message (empty text on success).
  std::string StartWebServer(const std::string &port_text, const WebAccessSettings &access);
  // Stops the web server and logs "Web server stopped". Requests that wait for the main
  // thread give up first (the stop waits for their threads).
  void StopWebServer();

  // WM_SLOT_START / WM_SLOT_STOP on the main thread: starts or stops slot wparam; a number
  // outside the slots is ignored.
  void SlotMessage(unsigned message, int wparam);

  // The close (after the question): tells the service manager that the program stops,
  // writes [Webserver] Enabled as the server runs now, then stops the server.
  void CloseWebServer();
  // Window destruction: frees the slots in index order (each writes its section), writes the
  // web-server page's entries (web) and flushes the settings file, so the slot sections and
  // the [Webserver] entries reach the disk together. Says STOPPING first unless the close
  // did. Throws when the flush fails.
  void Close(const WebServerSettings &web);

 private:
  void CreateSlots();
  void FreeSlots() noexcept;
  // Follows every slot's state: logs each alarm that goes on or off and runs the alarm
  // command for it; never waits.
  void WatchAlarms();
  double alarm_boundary = 0;  // the time slot whose cleanup the alarm watch has judged
  std::vector<std::unique_ptr<TSlotControl>> controls;  // the controller's view of each slot
};
