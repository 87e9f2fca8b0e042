#include "app/LoggerApp.h"

#include "base/Paths.h"

LoggerApp::LoggerApp(const std::string &data_folder)
    : Settings((ForceDirectories(data_folder), IncludeTrailingDelimiter(data_folder) + "Tessaret.ini")) {
  // The audio library is initialised for decoding and recording before the slots exist:
  // BASS_Init(0, 44100, 0, window, nullptr) and BASS_Start(), results ignored. It joins here
  // with the audio engine.
  CreateSlots();
  TimeSlotDays = ReadTimeSlotLength(Settings) / 1440.0;
  Web.Read(Settings);
}

LoggerApp::~LoggerApp() { FreeSlots(); }

void LoggerApp::CreateSlots() {
  SlotCount = ReadSlotCount(Settings);
  Slots.reserve(SlotCount);
  // Each slot gets OnLog := SlotLog and then OpenInput here once the slot class has inputs.
  for (int i = 0; i < SlotCount; i++) Slots.push_back(std::make_unique<LoggerSlot>(Settings, i));
}

void LoggerApp::FreeSlots() noexcept {
  // In index order, so that the sections are written in that order.
  for (auto &slot : Slots) slot.reset();
  Slots.clear();
}

void LoggerApp::Close(const WebServerSettings &web) {
  FreeSlots();
  web.Write(Settings);
  Settings.Flush();
}
