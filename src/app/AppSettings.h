#pragma once
#include <string>

class IniFile;

// The application-wide entries of the settings file: [General] and [Webserver]. Switches
// are the exact texts "on" and "off"; integers that are not whole numbers read as their default.

// [General] TimeSlotLength in minutes, default 60. A length of 0 or less would make every
// moment its own time slot (and divide by zero), so it reads as 60 as well.
int ReadTimeSlotLength(const IniFile &settings);
// [General] SlotCount, the number of slots, default 4: not a whole number or below 0 reads
// as 4, above 99 as 99. Read once at start, never written.
int ReadSlotCount(const IniFile &settings);
// [General] CloseConfirmation: true unless the value is exactly "off". Read at each close request.
bool ReadCloseConfirmation(const IniFile &settings);
// [General] AlarmCommand: the program (with arguments) run for every alarm event; empty (the
// default) runs nothing. Read at start, never written.
std::string ReadAlarmCommand(const IniFile &settings);

// [General] VerifyCertificates: whether the internet streams check https certificates; true
// unless the value is exactly "off". Read at start, never written (as every [General] key).
bool ReadVerifyCertificates(const IniFile &settings);

// [Webserver] Enabled: whether the web server ran when the program last closed ("on" exactly).
bool ReadWebServerEnabled(const IniFile &settings);
void WriteWebServerEnabled(IniFile &settings, bool running);

// The item numbers of the anonymous-access choice, equal to the web server's access levels;
// NO_ANONYMOUS_ITEM stands for "no item chosen".
constexpr int ANONYMOUS_NONE = 0;
constexpr int ANONYMOUS_ADMIN = 1;
constexpr int ANONYMOUS_READONLY = 2;
constexpr int NO_ANONYMOUS_ITEM = -1;

// The [Webserver] entries that the web-server page shows and edits. The password entries are
// stored hashes, kept exactly as read until the user types a new password.
struct WebServerSettings {
  std::string Port = "5252";  // as typed: written back even when it is not a number
  std::string AdminUser;
  std::string AdminPassword;  // stored hash (WebAdminHash)
  std::string ReadOnlyUser;
  std::string ReadOnlyPassword;  // stored hash (WebReadOnlyHash)
  int AnonymousAccess = ANONYMOUS_NONE;

  // Reads the entries; AnonymousAccess "Admin" and "ReadOnly" (exact case) give their items,
  // any other value the item of "none".
  void Read(const IniFile &settings);
  // Writes Port, AdminUser, AdminPassword, ReadOnlyUser, ReadOnlyPassword and AnonymousAccess
  // in that order; with NO_ANONYMOUS_ITEM the file keeps its AnonymousAccess value.
  void Write(IniFile &settings) const;
};

// The two accounts of the web server and their [Webserver] entries, one entry at a time (the
// command line's set-up writes only what it changes).
enum class WebAccount { Admin, ReadOnly };
// [Webserver] AdminUser or ReadOnlyUser.
std::string ReadWebUser(const IniFile &settings, WebAccount account);
void WriteWebUser(IniFile &settings, WebAccount account, const std::string &user);
// [Webserver] AdminPassword or ReadOnlyPassword: the stored hash.
std::string ReadWebPasswordHash(const IniFile &settings, WebAccount account);
void WriteWebPasswordHash(IniFile &settings, WebAccount account, const std::string &hash);
// [Webserver] Port (default "5252"), as text.
std::string ReadWebPort(const IniFile &settings);
void WriteWebPort(IniFile &settings, const std::string &port);

// The stored text of an anonymous-access item ("none", "Admin", "ReadOnly"); empty for
// NO_ANONYMOUS_ITEM and anything else.
const char *AnonymousAccessText(int item) noexcept;
