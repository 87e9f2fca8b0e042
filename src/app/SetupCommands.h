#pragma once
// The command line's set-up of a recorder that nobody sits at: options that change the
// settings file and end the program without recording, and the line that tells a headless
// start what is missing. Plain C++ (no window): they run before anything else starts.
//
//   tessaret -rootfolder /srv/tessaret -setpassword admin -webserver on

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/InstanceLock.h"

class IniFile;

// The lock file in the data folder that a running copy holds for its whole life, so that the
// set-up options (and another copy) can tell that the settings file is in use.
constexpr const char *DATA_FOLDER_LOCK = "Tessaret.lock";

// Opens and tries the data folder's lock (folder with a trailing "/"), readable by everyone
// so that another user (root beside a service) can test it. Throws when it cannot be opened.
std::unique_ptr<InstanceLock> LockDataFolder(const std::string &folder);

// What the set-up options ask for. Every field left empty is left alone.
struct SetupRequest {
  bool help = false;
  std::string password_account;  // "admin" or "readonly": read a password for it
  std::string user_account;      // "admin" or "readonly": set its user name to user_name
  std::string user_name;
  std::string web_server;  // "on" or "off"
  std::string web_port;    // decimal, 1 to 65535
  // True when any set-up option was given: the program then sets up and ends.
  bool Any() const {
    return help || !password_account.empty() || !user_account.empty() || !web_server.empty() ||
           !web_port.empty();
  }
};

// Reads the set-up options from the arguments after the program's name (-rootfolder and its
// value are skipped; they choose the data folder as for a normal start). Without any set-up
// option, other arguments are left to the program. Returns the reason the arguments are
// wrong, or empty.
std::string ParseSetupRequest(const std::vector<std::string> &args, SetupRequest &request);

// The help text of -help; program is the command to show.
std::string SetupHelp(const std::string &program);

// Carries out request on the settings file in data_folder: refuses while a copy of the
// program holds the folder's lock, reads a password from in (from a terminal without echo
// and twice), writes only the entries asked for and flushes the file. Reports on out, errors
// on err. Returns the exit code: 0 done, 1 refused or failed, 2 wrong arguments.
int RunSetup(const SetupRequest &request, const std::string &data_folder, const std::string &program,
             std::FILE *in, std::FILE *out, std::FILE *err);

// The line a headless start writes on standard error: that it runs headless, the settings
// file's path, and either where its web interface is or, when the web server is off or no
// account can log in, the command (program, -rootfolder data_folder, set-up options) that
// sets it up.
std::string HeadlessStartLine(const IniFile &settings, const std::string &data_folder,
                              const std::string &program);

// A word as a POSIX shell takes it: unchanged when it holds only safe characters, else in
// single quotes.
std::string ShellWord(const std::string &word);
