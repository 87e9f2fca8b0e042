/*
 * Turns the [General] and [Webserver] entries of the settings file into typed values and back, and
 * each read falls back to a default when the key is absent. Each switch compares against one exact
 * text, so the side of that comparison decides how unknown text reads: CloseConfirmation and
 * VerifyCertificates treat it as on, and Enabled treats it as off. WebServerSettings reads and
 * writes the same [Webserver] keys with the same defaults as the single-entry functions, so a
 * value written by either is read back by the other.
 */
#include "app/AppSettings.h"

#include "base/IniFile.h"

namespace {

constexpr const char *GENERAL = "General";
constexpr const char *WEBSERVER = "Webserver";
constexpr int DEFAULT_TIME_SLOT_LENGTH = 60;
constexpr int DEFAULT_SLOT_COUNT = 4;
constexpr int MAX_SLOT_COUNT = 99;

}  // namespace

int ReadTimeSlotLength(const IniFile &settings) {
  int minutes = settings.ReadInteger(GENERAL, "TimeSlotLength", DEFAULT_TIME_SLOT_LENGTH);
  // For example, -5 or 0 reads as 60, while 30 stays 30.
  return minutes > 0 ? minutes : DEFAULT_TIME_SLOT_LENGTH;
}

int ReadSlotCount(const IniFile &settings) {
  int count = settings.ReadInteger(GENERAL, "SlotCount", DEFAULT_SLOT_COUNT);
  if (count < 0) return DEFAULT_SLOT_COUNT;
  // A value of 0 is kept, so a run with no slots is possible; -1 reads as 4 and 150 as 99.
  return count > MAX_SLOT_COUNT ? MAX_SLOT_COUNT : count;
}

bool ReadCloseConfirmation(const IniFile &settings) {
  // Any text other than exactly "off", such as "OFF" or "no", keeps confirmation on.
  return settings.ReadString(GENERAL, "CloseConfirmation", "on") != "off";
}

std::string ReadAlarmCommand(const IniFile &settings) {
  return settings.ReadString(GENERAL, "AlarmCommand", "");
}

bool ReadVerifyCertificates(const IniFile &settings) {
  return settings.ReadString(GENERAL, "VerifyCertificates", "on") != "off";
}

bool ReadWebServerEnabled(const IniFile &settings) {
  // Only the exact text "on" enables the server; "ON" or "yes" read as off.
  return settings.ReadString(WEBSERVER, "Enabled", "off") == "on";
}

void WriteWebServerEnabled(IniFile &settings, bool running) {
  settings.WriteString(WEBSERVER, "Enabled", running ? "on" : "off");
}

std::string ReadWebUser(const IniFile &settings, WebAccount account) {
  // Every account other than Admin uses the ReadOnly keys.
  return settings.ReadString(WEBSERVER, account == WebAccount::Admin ? "AdminUser" : "ReadOnlyUser", "");
}

void WriteWebUser(IniFile &settings, WebAccount account, const std::string &user) {
  settings.WriteString(WEBSERVER, account == WebAccount::Admin ? "AdminUser" : "ReadOnlyUser", user);
}

std::string ReadWebPasswordHash(const IniFile &settings, WebAccount account) {
  return settings.ReadString(WEBSERVER, account == WebAccount::Admin ? "AdminPassword" : "ReadOnlyPassword",
                             "");
}

void WriteWebPasswordHash(IniFile &settings, WebAccount account, const std::string &hash) {
  settings.WriteString(WEBSERVER, account == WebAccount::Admin ? "AdminPassword" : "ReadOnlyPassword", hash);
}

std::string ReadWebPort(const IniFile &settings) { return settings.ReadString(WEBSERVER, "Port", "5252"); }

void WriteWebPort(IniFile &settings, const std::string &port) {
  settings.WriteString(WEBSERVER, "Port", port);
}

// The results are string literals, so the returned pointer stays valid for the whole run.
const char *AnonymousAccessText(int item) noexcept {
  switch (item) {
    case ANONYMOUS_NONE:
      return "none";
    case ANONYMOUS_ADMIN:
      return "Admin";
    case ANONYMOUS_READONLY:
      return "ReadOnly";
    default:
      return "";
  }
}

void WebServerSettings::Read(const IniFile &settings) {
  Port = settings.ReadString(WEBSERVER, "Port", "5252");
  AdminUser = settings.ReadString(WEBSERVER, "AdminUser", "");
  AdminPassword = settings.ReadString(WEBSERVER, "AdminPassword", "");
  ReadOnlyUser = settings.ReadString(WEBSERVER, "ReadOnlyUser", "");
  ReadOnlyPassword = settings.ReadString(WEBSERVER, "ReadOnlyPassword", "");
  std::string access = settings.ReadString(WEBSERVER, "AnonymousAccess", "none");
  // The comparison is case-sensitive, so "admin" becomes ANONYMOUS_NONE.
  AnonymousAccess = access == "Admin"      ? ANONYMOUS_ADMIN
                    : access == "ReadOnly" ? ANONYMOUS_READONLY
                                           : ANONYMOUS_NONE;
}

void WebServerSettings::Write(IniFile &settings) const {
  settings.WriteString(WEBSERVER, "Port", Port);
  settings.WriteString(WEBSERVER, "AdminUser", AdminUser);
  settings.WriteString(WEBSERVER, "AdminPassword", AdminPassword);
  settings.WriteString(WEBSERVER, "ReadOnlyUser", ReadOnlyUser);
  settings.WriteString(WEBSERVER, "ReadOnlyPassword", ReadOnlyPassword);
  // This range relies on the three items being 0, 1 and 2, so -1 or any other value writes
  // nothing.
  if (AnonymousAccess >= ANONYMOUS_NONE && AnonymousAccess <= ANONYMOUS_READONLY)
    settings.WriteString(WEBSERVER, "AnonymousAccess", AnonymousAccessText(AnonymousAccess));
}
