/*
 * Parses the command-line set-up options, carries them out on the settings file in the data
 * folder, and builds the hint that a headless start prints. ParseSetupRequest fills a
 * SetupRequest, and RunSetup then applies it. RunSetup first takes the data folder's lock and
 * refuses while another copy holds it, then reads the file and gives up if that failed. It then
 * writes the entries asked for, flushes once and reports each change. Passwords reach the file as
 * hashes, read from a terminal without echo or from the first line of piped input. ShellWord
 * quotes every printed command so that it can be pasted into a shell.
 */
#include "app/SetupCommands.h"

#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "app/AppSettings.h"
#include "base/IniFile.h"
#include "base/Paths.h"
#include "base/ScopeExit.h"
#include "web/HTTPServer.h"

namespace {

constexpr const char *SETTINGS_FILE = "Tessaret.ini";
// Longest password line ReadLine accepts; a longer line makes it fail rather than grow without
// bound.
constexpr size_t MAX_PASSWORD = 1024;

// Exactly these two spellings name an account; ParseSetupRequest checks with this before AccountOf
// and AccountWords are used, since those map everything but "admin" to the read-only account.
bool IsAccount(const std::string &text) { return text == "admin" || text == "readonly"; }

WebAccount AccountOf(const std::string &text) {
  return text == "admin" ? WebAccount::Admin : WebAccount::ReadOnly;
}

const char *AccountWords(const std::string &text) {
  return text == "admin" ? "administrator's account" : "read-only account";
}

// format with two %s filled in. Whole sentences as formats: their words stay together in the
// program (which a spelling check of the package reads).
std::string Sentence(const char *format, const std::string &first, const std::string &second) {
  // First pass only measures: with a null buffer and size 0, snprintf returns the length the text
  // needs, without the terminator; e.g. "%s is %s" with "a" and "b" gives 6.
  const int length = std::snprintf(nullptr, 0, format, first.c_str(), second.c_str());
  // A formatting error (negative) or an empty result returns the format itself unchanged.
  if (length <= 0) return format;
  // One byte more for the terminator that snprintf writes; the resize below cuts it off again.
  std::string text(static_cast<size_t>(length) + 1, '\0');
  std::snprintf(text.data(), text.size(), format, first.c_str(), second.c_str());
  text.resize(static_cast<size_t>(length));
  return text;
}

// Bytes below space and DEL count; the bytes are read as unsigned, so bytes of 0x80 and up, as in
// UTF-8 names, pass.
bool HasControlCharacter(const std::string &text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// One line of in without its line end; false at the end of the input or for a line longer
// than any password.
bool ReadLine(std::FILE *in, std::string &line) {
  line.clear();
  int c;
  // Reads byte by byte up to a newline, which is consumed but not kept.
  while ((c = std::fgetc(in)) != EOF && c != '\n') {
    // Checked before appending, so a line of exactly MAX_PASSWORD bytes is accepted and only a
    // further byte fails it.
    if (line.size() >= MAX_PASSWORD) return false;
    line += static_cast<char>(c);
  }
  // A last line without a newline still counts; only an input that is already at its end yields
  // false.
  if (c == EOF && line.empty()) return false;
  // Drops a carriage return so that a line with a CRLF ending gives the same password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// Reads the password: from a terminal twice and without echo, else the first line.
std::string ReadPassword(std::FILE *in, std::FILE *err, const std::string &account) {
  const int fd = fileno(in);
  // Piped or redirected input: one line, with no prompt and no confirmation.
  if (!isatty(fd)) {
    std::string line;
    if (!ReadLine(in, line)) throw std::runtime_error("no password on standard input (one line is read)");
    return line;
  }
  termios saved{};
  tcgetattr(fd, &saved);
  termios quiet = saved;
  // Only ECHO is cleared; canonical mode stays, so the typed line still ends at Enter.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // TCSAFLUSH discards input typed before the prompt, so earlier keystrokes cannot become part of
  // the password.
  tcsetattr(fd, TCSAFLUSH, &quiet);
  // Restores the saved settings on every way out, including the throws below.
  ScopeExit restore{[&] { tcsetattr(fd, TCSAFLUSH, &saved); }};
  std::string first, second;
  std::fprintf(err, "New password of the %s: ", AccountWords(account));
  std::fflush(err);
  bool ok = ReadLine(in, first);
  // The newline is printed here because the user's Enter was not echoed.
  std::fprintf(err, "\nThe same again: ");
  std::fflush(err);
  ok = ok && ReadLine(in, second);
  std::fprintf(err, "\n");
  // End of input, or an overlong line, at either prompt ends with no password.
  if (!ok) throw std::runtime_error("no password was typed");
  if (first != second) throw std::runtime_error("the two passwords differ; nothing was changed");
  return first;
}

std::string HostName() {
  char name[256] = {};
  // One byte is kept back, so the zeroed array stays terminated even if gethostname truncates
  // without terminating; a failure or an empty name falls back to localhost.
  if (gethostname(name, sizeof name - 1) != 0 || !name[0]) return "localhost";
  return name;
}

// The address a browser on another machine opens (this machine's name), or on this one only
// when the server listens on loopback alone.
std::string WebAddress(const std::string &port) {
  const char *loopback = std::getenv("TESSARET_WEB_LOOPBACK");
  // Only the exact value "1" selects loopback; any other value, or none, uses the host name.
  const std::string host = loopback && std::string(loopback) == "1" ? "127.0.0.1" : HostName();
  return "http://" + host + ":" + port + "/";
}

// Program and folder are quoted as shell words; options are appended unquoted, as
// HeadlessStartLine builds them from fixed words.
std::string Command(const std::string &program, const std::string &data_folder, const std::string &options) {
  return ShellWord(program) + " -rootfolder " + ShellWord(data_folder) +
         (options.empty() ? "" : " " + options);
}

}  // namespace

std::unique_ptr<InstanceLock> LockDataFolder(const std::string &folder) {
  // The folder gets a trailing delimiter here too, so a folder given with or without one names the
  // same lock file.
  return std::make_unique<InstanceLock>(IncludeTrailingDelimiter(folder) + DATA_FOLDER_LOCK, 0644);
}

std::string ShellWord(const std::string &word) {
  // A word made only of letters, digits and these marks needs no quotes; an empty word falls
  // through and becomes '' so it stays one argument.
  if (!word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
                                              "_-./:,+=@%") == std::string::npos)
    return word;
  std::string quoted = "'";
  // Inside single quotes only the quote itself is special, so each ' closes the quote, adds an
  // escaped quote and reopens: it's becomes 'it'\''s'.
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string ParseSetupRequest(const std::vector<std::string> &args, SetupRequest &request) {
  // The request is reset first, so fields from an earlier call never survive.
  request = SetupRequest{};
  std::vector<std::string> others;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string &a = args[i];
    // Takes the next argument as the option's value and moves i past it; with none left it throws,
    // and the catch below returns the message, e.g. "-webport needs a port number.".
    auto value = [&](const char *what) -> std::string {
      if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs " + what + ".");
      return args[++i];
    };
    try {
      if (a == "-rootfolder") {
        // The folder name is skipped together with its option, so it is never taken for an option
        // or an unknown argument; a trailing -rootfolder with no value is ignored.
        if (i + 1 < args.size()) i++;
      } else if (a == "-help" || a == "--help" || a == "-h") {
        request.help = true;
      } else if (a == "-setpassword") {
        request.password_account = value("admin or readonly");
        if (!IsAccount(request.password_account))
          return "-setpassword takes admin or readonly, not \"" + request.password_account + "\".";
      } else if (a == "-setuser") {
        request.user_account = value("admin or readonly and a user name");
        request.user_name = value("a user name after the account");
        // Both values are taken before either is checked, so "-setuser x" fails on the missing
        // user name before the account word is judged.
        if (!IsAccount(request.user_account))
          return "-setuser takes admin or readonly, not \"" + request.user_account + "\".";
        // Basic authentication ends the user name at the first colon.
        if (request.user_name.empty() || request.user_name.find(':') != std::string::npos ||
            HasControlCharacter(request.user_name))
          return "The user name must not be empty nor hold a colon or control characters.";
      } else if (a == "-webserver") {
        request.web_server = value("on or off");
        if (request.web_server != "on" && request.web_server != "off")
          return "-webserver takes on or off, not \"" + request.web_server + "\".";
      } else if (a == "-webport") {
        request.web_port = value("a port number");
        int port = 0;
        // Port 0 and anything above 65535 are refused, as is text that ParseInteger rejects.
        if (!ParseInteger(request.web_port, port) || port < 1 || port > 65535)
          return "-webport takes a port number from 1 to 65535, not \"" + request.web_port + "\".";
        // Written back from the parsed number, so the stored port is that number's plain decimal
        // form whatever spelling was typed.
        request.web_port = std::to_string(port);
      } else {
        // Collected here; they become an error only if a set-up option appears anywhere among the
        // arguments.
        others.push_back(a);
      }
    } catch (const std::invalid_argument &e) {
      return e.what();
    }
  }
  // A normal start leaves other arguments alone (the window system takes some); a set-up
  // does not guess at what a mistyped option meant.
  if (request.Any() && !others.empty()) return "Unknown argument \"" + others.front() + "\" (see -help).";
  return "";
}

std::string SetupHelp(const std::string &program) {
  // Quoted once so that the example commands in the text can be pasted into a shell.
  const std::string p = ShellWord(program);
  return "Usage: " + p + " [-rootfolder DIR]\n" + "       " + p +
         " [-rootfolder DIR] SET-UP-OPTION...\n"
         "\n"
         "Vorlisk Tessaret records its slots until it is stopped (SIGTERM, Ctrl-C or closing its window).\n"
         "Its settings file is DIR/Tessaret.ini; without -rootfolder, DIR is "
         "$XDG_DATA_HOME/Vorlisk/Tessaret\n"
         "(~/.local/share/Vorlisk/Tessaret). Without a display it runs headless, with its web interface "
         "only.\n"
         "\n"
         "Set-up options change the settings file and end without recording. They refuse while a copy of\n"
         "the program runs on that data folder (it would write the file again when it ends):\n"
         "  -setpassword admin|readonly   reads the account's password from standard input (a terminal asks\n"
         "                                twice) and stores its hash; an account without a user name is\n"
         "                                given the name admin or readonly\n"
         "  -setuser admin|readonly NAME  sets the account's user name\n"
         "  -webserver on|off             starts the web server with the program, or not\n"
         "  -webport PORT                 the web server's port (default 5252)\n"
         "  -help                         shows this text\n"
         "\n"
         "The first set-up of a recorder without a display, then its start:\n"
         "  " +
         p +
         " -rootfolder /srv/tessaret -setpassword admin -webserver on\n"
         "  " +
         p +
         " -rootfolder /srv/tessaret\n"
         "then open http://HOST:5252/settings.html and log in as admin.\n";
}

int RunSetup(const SetupRequest &request, const std::string &data_folder, const std::string &program,
             std::FILE *in, std::FILE *out, std::FILE *err) {
  // -help wins over every other option: nothing is read or written, and the exit code is 0.
  if (request.help) {
    std::fputs(SetupHelp(program).c_str(), out);
    return 0;
  }
  // The trailing delimiter lets file names be joined to the folder by plain concatenation.
  const std::string folder = IncludeTrailingDelimiter(data_folder);
  const std::string path = folder + SETTINGS_FILE;
  try {
    // Created first because the lock file lives in the folder; a failure throws into the catch
    // below and exits 1.
    ForceDirectories(folder);
    // Held while the file is written, so that a copy starting now waits for it.
    std::unique_ptr<InstanceLock> lock = LockDataFolder(folder);
    // A lock that is not held means another process has it; the owner's process number is shown
    // only when ReadOwner returns a positive one.
    if (!lock->Held()) {
      const int owner = lock->ReadOwner();
      std::fprintf(
          err,
          "Vorlisk Tessaret is running on the data folder %s%s: stop it first (a service: systemctl "
          "stop tessaret), then run this command again. Nothing was changed: the running copy writes "
          "%s again when it ends.\n",
          folder.c_str(), owner > 0 ? (" (process " + std::to_string(owner) + ")").c_str() : "",
          path.c_str());
      return 1;
    }
    IniFile settings(path);
    // Written back, a file that could not be read would lose every other setting.
    if (!settings.ReadError().empty()) {
      std::fprintf(err, "Cannot read the settings file %s: %s. Nothing was changed.\n", path.c_str(),
                   settings.ReadError().c_str());
      return 1;
    }
    // Each change adds a sentence here, and they are printed only after Flush has returned.
    std::vector<std::string> done;
    if (!request.user_account.empty()) {
      WriteWebUser(settings, AccountOf(request.user_account), request.user_name);
      done.push_back(Sentence("The user name of the %s is now \"%s\".", AccountWords(request.user_account),
                              request.user_name));
    }
    if (!request.password_account.empty()) {
      const WebAccount account = AccountOf(request.password_account);
      // Asked for only after the lock and the file's read were checked, so a refused or unreadable
      // file never prompts; a failed read of the password throws, and Flush is never reached.
      const std::string password = ReadPassword(in, err, request.password_account);
      // An empty line, whether typed or piped, is refused before anything is written.
      if (password.empty()) throw std::runtime_error("an empty password is not taken; nothing was changed");
      // The hash the window stores for a typed password; the password itself is never stored.
      WriteWebPasswordHash(settings, account, PasswordHash(password));
      std::string user = ReadWebUser(settings, account);
      // An account without a user name is given its account word as its name; e.g. -setpassword
      // readonly on a new file stores user "readonly".
      if (user.empty()) {
        user = request.password_account;
        WriteWebUser(settings, account, user);
      }
      done.push_back(
          Sentence("The password of the %s (user \"%s\") is stored.", AccountWords(request.password_account), user));
    }
    if (!request.web_port.empty()) {
      WriteWebPort(settings, request.web_port);
      done.push_back("The web server's port is " + request.web_port + ".");
    }
    if (!request.web_server.empty()) {
      WriteWebServerEnabled(settings, request.web_server == "on");
      done.push_back(request.web_server == "on" ? "The web server starts with the program."
                                                : "The web server does not start with the program.");
    }
    // The file is flushed once, after all entries are set; an exception thrown before this line
    // skips the flush.
    settings.Flush();
    for (const std::string &line : done) std::fprintf(out, "%s\n", line.c_str());
    std::fprintf(out, "Settings file: %s\n", path.c_str());
    // The start command uses the same quoting and folder, ready to paste.
    std::fprintf(out, "Start the recorder: %s\n", Command(program, folder, "").c_str());
    // Read back from settings after the writes, so the address shows a port or on/off setting made
    // by this same command.
    if (ReadWebServerEnabled(settings))
      std::fprintf(out, "Its web interface: %ssettings.html\n", WebAddress(ReadWebPort(settings)).c_str());
    return 0;
  } catch (const std::exception &e) {
    // Every thrown error, including two passwords that differ, ends here with exit code 1; the
    // lock object is destroyed as the try block is left.
    std::fprintf(err, "Set-up of %s failed: %s\n", path.c_str(), e.what());
    return 1;
  }
}

std::string HeadlessStartLine(const IniFile &settings, const std::string &data_folder,
                              const std::string &program) {
  const std::string folder = IncludeTrailingDelimiter(data_folder);
  std::string line = "Vorlisk Tessaret runs headless (no display): web interface only; settings file " +
                     folder + SETTINGS_FILE;
  const bool server = ReadWebServerEnabled(settings);
  WebServerSettings web;
  web.Read(settings);
  // An empty hash lets nobody in; anonymous administrators need no account.
  const bool admin = !web.AdminPassword.empty() || web.AnonymousAccess == ANONYMOUS_ADMIN;
  // Someone can log in if there is any administrator access, a read-only password, or anonymous
  // read-only access.
  const bool anyone = admin || !web.ReadOnlyPassword.empty() || web.AnonymousAccess == ANONYMOUS_READONLY;
  std::string missing, options;
  // options collects the set-up options that would supply what is missing; an empty list means the
  // web interface is ready, and only its address is shown.
  if (!admin) options += "-setpassword admin";
  if (!server) options += std::string(options.empty() ? "" : " ") + "-webserver on";
  // The most pressing gap is named first: a server that is off (also naming the missing passwords
  // when both hold), then no login at all, then no administrator. E.g. with the server on and only
  // a read-only password, options is "-setpassword admin" and the last case applies.
  if (!server && !anyone)
    missing = "The web server is off and no account has a password";
  else if (!server)
    missing = "The web server is off";
  else if (!anyone)
    missing = "No account has a password, so nobody can log in";
  else if (!admin)
    missing = "The administrator's account has no password, so nobody can change settings";
  if (options.empty()) return line + "; web interface at " + WebAddress(web.Port);
  // The suggested command has to be run after this copy ends, because set-up refuses while the
  // data folder's lock is held.
  return line + ". " + missing + ": stop this copy (Ctrl-C) and run " + Command(program, folder, options);
}
