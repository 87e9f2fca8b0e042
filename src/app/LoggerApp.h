#pragma once
#include <memory>
#include <string>
#include <vector>

#include "app/AppSettings.h"
#include "app/EventLog.h"
#include "app/LoggerSlot.h"
#include "base/IniFile.h"

// The program's state behind the main window: the open settings file, the slots, the
// time-slot length, the [Webserver] entries as read at start and the two event logs. The
// window shows it and forwards its handlers here. Main thread only.
class LoggerApp {
 public:
  // Window creation: opens data_folder + "Tessaret.ini" (creating the folder; a missing or
  // unreadable file reads as empty), creates the slots in index order (each reads its
  // section), then reads [General] TimeSlotLength and the [Webserver] entries.
  explicit LoggerApp(const std::string &data_folder);
  // Frees what Close did not (nothing is flushed then).
  ~LoggerApp();
  LoggerApp(const LoggerApp &) = delete;
  LoggerApp &operator=(const LoggerApp &) = delete;

  IniFile Settings;
  int SlotCount = 0;                               // fixed for the run
  std::vector<std::unique_ptr<LoggerSlot>> Slots;  // Slots[i] is slot number i
  double TimeSlotDays = 60.0 / 1440;               // [General] TimeSlotLength in days
  WebServerSettings Web;                           // the [Webserver] entries as read at start
  EventLog SlotMessages;                           // the slots' message log
  EventLog WebServerMessages;                      // the web server's log

  // Window destruction: frees the slots in index order (each writes its section), writes the
  // web-server page's entries (web) and flushes the settings file, so the slot sections and
  // the [Webserver] entries reach the disk together. Throws when the flush fails.
  void Close(const WebServerSettings &web);

 private:
  void CreateSlots();
  void FreeSlots() noexcept;
};
