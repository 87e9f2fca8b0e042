#include "app/LoggerApp.h"

#include "app/ConfigurationWebHost.h"
#include "base/IniFile.h"
#include "base/Paths.h"

LoggerApp::LoggerApp(const std::string &data_folder, std::function<void(unsigned message, int wparam)> post)
    : Settings((ForceDirectories(data_folder), IncludeTrailingDelimiter(data_folder) + "Tessaret.ini")),
      Host(std::make_unique<ConfigurationWebHost>(Slots, std::move(post))),
      HTTPServer(*Host) {
  // The audio library is initialised for decoding and recording before the slots exist:
  // BASS_Init(0, 44100, 0, window, nullptr) and BASS_Start(), results ignored. It joins here
  // with the audio engine.
  CreateSlots();
  TimeSlotDays = ReadTimeSlotLength(Settings) / 1440.0;
  Web.Read(Settings);
  WebAdminHash = Web.AdminPassword;
  WebReadOnlyHash = Web.ReadOnlyPassword;
}

LoggerApp::~LoggerApp() {
  // The server's handlers read the slots: they end first.
  HTTPServer.Stop();
  FreeSlots();
}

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

std::string LoggerApp::StartWebServer(const std::string &port_text, const WebAccessSettings &access) {
  if (HTTPServer.Active()) return {};
  int port = 0;
  std::string trimmed = port_text;
  while (!trimmed.empty() && trimmed.front() == ' ') trimmed.erase(0, 1);
  while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
  if (!ParseInteger(trimmed, port)) port = HTTPServer.Port();
  try {
    HTTPServer.Start(port, access);
  } catch (const std::exception &e) {
    std::string text = std::string("Error starting web server: ") + e.what();
    WebServerMessages.Add(text);
    return text;
  }
  WebServerMessages.Add("Web server started");
  return {};
}

void LoggerApp::StopWebServer() {
  HTTPServer.Stop();
  WebServerMessages.Add("Web server stopped");
}

void LoggerApp::SlotMessage(unsigned message, int wparam) {
  if (wparam < 0 || wparam >= SlotCount || wparam >= static_cast<int>(Slots.size())) return;
  // SetEnabled once the slots are TSlotInfo; the record keeps the choice for the next start.
  if (message == WM_SLOT_START) Slots[wparam]->Enabled = true;
  if (message == WM_SLOT_STOP) Slots[wparam]->Enabled = false;
}

void LoggerApp::CloseWebServer() {
  WriteWebServerEnabled(Settings, HTTPServer.Active());
  HTTPServer.Stop();
}

void LoggerApp::Close(const WebServerSettings &web) {
  HTTPServer.Stop();
  FreeSlots();
  web.Write(Settings);
  Settings.Flush();
}
