// The real program as its own process, headless: what it writes when a signal ends it, and
// how two copies meet through the single-instance socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "LoopbackPort.h"
#include "ProgramProcess.h"
#include "TempDir.h"
#include "base/IniFile.h"

namespace {

using namespace std::chrono_literals;

constexpr const char *HEADLESS_LINE = "runs headless";

// A private environment per test: HOME, the XDG folders and the runtime folder of the
// single-instance socket, and no display.
class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "run");
    chmod((dir / "run").c_str(), 0700);
  }
  std::vector<std::pair<std::string, std::string>> Env(const std::string &xdg_data = "") const {
    return {{"HOME", dir / "home"},  {"XDG_DATA_HOME", xdg_data.empty() ? dir / "xdgdata" : xdg_data},
            {"XDG_CONFIG_HOME", ""}, {"XDG_RUNTIME_DIR", dir / "run"},
            {"DISPLAY", ""},         {"WAYLAND_DISPLAY", ""},
            {"QT_QPA_PLATFORM", ""}};
  }
  std::unique_ptr<ProgramProcess> Start(const std::vector<std::string> &args, const std::string &log,
                                        const std::string &xdg_data = "") {
    return std::make_unique<ProgramProcess>(args, Env(xdg_data), dir / log);
  }
  // Starts a copy and waits until it runs (it says so once it has claimed the socket).
  std::unique_ptr<ProgramProcess> StartRunning(const std::vector<std::string> &args, const std::string &log) {
    auto p = Start(args, log);
    EXPECT_TRUE(p->WaitForOutput(HEADLESS_LINE, 20s)) << p->Output();
    return p;
  }
  // Runs a set-up command to its end with input on standard input; the process, ended.
  std::unique_ptr<ProgramProcess> Setup(const std::vector<std::string> &args, const std::string &input,
                                        const std::string &log, bool without_file_overrides = false) {
    const std::string in = dir / (log + ".in");
    WriteFileText(in, input);
    auto p = std::make_unique<ProgramProcess>(args, Env(), dir / log, without_file_overrides, in);
    EXPECT_TRUE(p->WaitFor(20s)) << p->Output();
    return p;
  }
  // The lines of one section, "[name]" included, as the file holds them.
  static std::string Section(const std::string &text, const std::string &name) {
    size_t begin = text.find("[" + name + "]\n");
    if (begin == std::string::npos) return "";
    size_t end = text.find("\n[", begin + 1);
    return text.substr(begin, end == std::string::npos ? std::string::npos : end + 1 - begin);
  }

  TempDir dir;
};

TEST_F(Program, SigtermWritesTheSettingsOfAnEmptyStart) {
  const std::string data = dir / "new/deep/data";
  auto p = StartRunning({"-rootfolder", data}, "first.log");
  EXPECT_TRUE(std::filesystem::is_directory(data));
  EXPECT_NE(p->Output().find("settings file " + data + "/Tessaret.ini"), std::string::npos) << p->Output();
  p->Signal(SIGTERM);
  ASSERT_TRUE(p->WaitFor(20s)) << p->Output();
  EXPECT_EQ(p->ExitCode(), 0) << p->Output();

  std::string text = ReadFileText(data + "/Tessaret.ini");
  EXPECT_EQ(
      Section(text, "Webserver"),
      "[Webserver]\nEnabled=off\nPort=5252\nAdminUser=\nAdminPassword=\nReadOnlyUser=\nReadOnlyPassword=\n"
      "AnonymousAccess=none\n");
  EXPECT_EQ(Section(text, "Slot0"),
            "[Slot0]\n"
            "Enabled=on\n"
            "Name=Slot 1\n"
            "Folder=" +
                dir /
                    "home/Music/Tessaret/Slot 1\n"
                    "FlatFilenames=off\n"
                    "NoAutoRotate=off\n"
                    "CueSheet=off\n"
                    "Source=None\n"
                    "Device=\n"
                    "16bit=off\n"
                    "NominalLevel=0\n"
                    "StreamURL=\n"
                    "VerifyCertificates=on\n"
                    "RecordDelay=0\n"
                    "Format=mp3\n"
                    "Bitrate=128\n"
                    "Samplerate=44100\n"
                    "Mode=stereo\n"
                    "EncoderOptions=\n"
                    "EncoderFilename=\n"
                    "CleanupDaysEnabled=on\n"
                    "CleanupDays=365\n"
                    "CleanupSpaceEnabled=on\n"
                    "CleanupSpace=5\n"
                    "SilenceThreshold=0\n"
                    "SilenceAlarm=0\n");
  for (const char *name : {"Slot1", "Slot2", "Slot3"}) EXPECT_NE(Section(text, name), "") << name;
  EXPECT_EQ(Section(text, "Slot4"), "");
  EXPECT_EQ(Section(text, "General"), "");  // nothing of [General] is ever written
  EXPECT_FALSE(std::filesystem::exists(data + "/Tessaret.ini.tmp"));
  // The default data folder was never touched.
  EXPECT_FALSE(std::filesystem::exists(dir / "xdgdata"));
}

// SIGINT closes the same way; what the file held is kept where the program has no say, and
// what it reads back follows the read rules.
TEST_F(Program, SigintKeepsTheStoredTexts) {
  const std::string data = dir / "data";
  std::filesystem::create_directories(data);
  WriteFileText(data + "/Tessaret.ini",
                "; my notes\r\n[General]\r\nSlotCount=1\r\nCloseConfirmation=on\r\n"
                "[Webserver]\r\nPort=abc\r\nAdminPassword=STOREDHASH\r\nAnonymousAccess=admin\r\n"
                "[Slot0]\r\nASIOWorkaround=on\r\nName=Studio\r\nMode=Stereo\r\n[Slot1]\r\nName=Spare\r\n");
  auto p = StartRunning({"-rootfolder", data}, "first.log");
  p->Signal(SIGINT);
  ASSERT_TRUE(p->WaitFor(20s)) << p->Output();
  EXPECT_EQ(p->ExitCode(), 0) << p->Output();
  IniFile ini(data + "/Tessaret.ini");
  EXPECT_EQ(ini.ReadString("Webserver", "Port", ""), "abc");
  EXPECT_EQ(ini.ReadString("Webserver", "AdminPassword", ""), "STOREDHASH");
  EXPECT_EQ(ini.ReadString("Webserver", "AnonymousAccess", ""), "none");
  EXPECT_EQ(ini.ReadString("Webserver", "Enabled", ""), "off");
  EXPECT_EQ(ini.ReadString("Slot0", "ASIOWorkaround", ""), "on");
  EXPECT_EQ(ini.ReadString("Slot0", "Mode", ""), "mono");
  EXPECT_EQ(ini.ReadString("Slot0", "Folder", ""), dir / "home/Music/Tessaret/Studio");
  EXPECT_EQ(ini.ReadString("Slot1", "Name", ""), "Spare");
  EXPECT_FALSE(ini.HasKey("Slot1", "Enabled"));  // one slot only
  EXPECT_TRUE(ReadFileText(data + "/Tessaret.ini").starts_with("; my notes\n[General]\nSlotCount=1\n"));
}

// The first copy restores its window at the second's request; the second ends at once and
// creates nothing in any data folder, neither the one it was given nor the default.
TEST_F(Program, SecondCopyHandsOverAndCreatesNothing) {
  auto first = StartRunning({"-rootfolder", dir / "data"}, "first.log");
  for (const auto &args :
       {std::vector<std::string>{"-rootfolder", dir / "second"}, std::vector<std::string>{}}) {
    auto second = Start(args, "second.log", dir / "second-xdg");
    ASSERT_TRUE(second->WaitFor(20s)) << second->Output();
    EXPECT_EQ(second->ExitCode(), 0) << second->Output();
    EXPECT_EQ(second->Output().find(HEADLESS_LINE), std::string::npos) << second->Output();
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "second"));
  EXPECT_FALSE(std::filesystem::exists(dir / "second-xdg"));
  EXPECT_FALSE(first->WaitFor(0ms)) << "the first copy ended: " << first->Output();
  first->Signal(SIGTERM);
  ASSERT_TRUE(first->WaitFor(20s));
  EXPECT_EQ(first->ExitCode(), 0) << first->Output();
}

// A socket left by a copy that was killed is taken over by the next copy, which later copies
// then find.
TEST_F(Program, StaleSocketIsTakenOver) {
  {
    auto killed = StartRunning({"-rootfolder", dir / "data"}, "killed.log");
    killed->Signal(SIGKILL);
    ASSERT_TRUE(killed->WaitFor(10s));
  }
  ASSERT_TRUE(std::filesystem::exists(dir / "run/com.vorlisk.tessaret"));
  auto next = StartRunning({"-rootfolder", dir / "data"}, "next.log");
  auto third = Start({"-rootfolder", dir / "third"}, "third.log");
  ASSERT_TRUE(third->WaitFor(20s)) << third->Output();
  EXPECT_EQ(third->ExitCode(), 0) << third->Output();
  EXPECT_FALSE(std::filesystem::exists(dir / "third"));
  EXPECT_FALSE(next->WaitFor(0ms)) << next->Output();
}

// A socket file that nobody ever listened on (a leftover of another kind) is taken over too.
TEST_F(Program, DeadSocketFileIsTakenOver) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = dir / "run/com.vorlisk.tessaret";
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  close(fd);
  auto p = StartRunning({"-rootfolder", dir / "data"}, "first.log");
  auto second = Start({"-rootfolder", dir / "second"}, "second.log");
  ASSERT_TRUE(second->WaitFor(20s)) << second->Output();
  EXPECT_EQ(second->ExitCode(), 0) << second->Output();
  EXPECT_FALSE(p->WaitFor(0ms)) << p->Output();
}

// A copy that holds the lock but never answers (hung) makes a new copy give up after a
// bounded wait, with a message and without creating anything.
TEST_F(Program, UnansweringCopyEndsTheNewOneWithAnError) {
  int lock = open((dir / "run/com.vorlisk.tessaret.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  auto p = Start({"-rootfolder", dir / "data"}, "first.log");
  ASSERT_TRUE(p->WaitFor(30s)) << p->Output();
  close(lock);
  EXPECT_EQ(p->ExitCode(), 1) << p->Output();
  EXPECT_NE(p->Output().find("already running but did not answer"), std::string::npos) << p->Output();
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

// Headless, a failing automatic start of the web server is logged (standard error) and no
// message box waits for an answer: the program keeps running and closes on SIGTERM.
TEST_F(Program, HeadlessStartFailureIsLoggedNotShown) {
  int busy = socket(AF_INET6, SOCK_STREAM, 0);
  int off = 0;
  setsockopt(busy, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(busy, reinterpret_cast<sockaddr *>(&addr), &len);
  int port = ntohs(addr.sin6_port);
  close(busy);
  // The port is taken on every address, so the start fails before listening anywhere.
  busy = socket(AF_INET6, SOCK_STREAM, 0);
  setsockopt(busy, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(port);
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(busy, 1), 0);

  const std::string data = dir / "data";
  std::filesystem::create_directories(data);
  WriteFileText(data + "/Tessaret.ini", "[Webserver]\nEnabled=on\nPort=" + std::to_string(port) + "\n");
  auto p = StartRunning({"-rootfolder", data}, "first.log");
  EXPECT_TRUE(p->WaitForOutput(": Error starting web server: ", 20s)) << p->Output();
  p->Signal(SIGTERM);
  ASSERT_TRUE(p->WaitFor(20s)) << p->Output();
  close(busy);
  EXPECT_EQ(p->ExitCode(), 0) << p->Output();
  EXPECT_EQ(IniFile(data + "/Tessaret.ini").ReadString("Webserver", "Enabled", ""), "off");
}

// A settings file that is there but cannot be read (here mode 000, with root's overrides
// given up): the program says so at start, runs on defaults, and at the end leaves the file
// as it was and exits with 1, rather than replacing the user's settings with defaults.
TEST_F(Program, UnreadableSettingsFileIsSaidAndLeftUntouched) {
  const std::string data = dir / "data";
  const std::string ini = data + "/Tessaret.ini";
  const std::string text = "[General]\nSlotCount=1\n[Webserver]\nAdminPassword=STOREDHASH\n";
  std::filesystem::create_directories(data);
  WriteFileText(ini, text);
  ASSERT_EQ(chmod(ini.c_str(), 0), 0);
  ProgramProcess p({"-rootfolder", data}, Env(), dir / "first.log", true);
  const std::string said =
      "Cannot read the settings file " + ini + ": Permission denied. Running with default";
  if (!p.WaitForOutput(said, 20s) && p.WaitFor(0s) && p.ExitCode() == 126)
    GTEST_SKIP() << "cannot give up root's file overrides here";
  EXPECT_NE(p.Output().find(said), std::string::npos) << p.Output();
  ASSERT_TRUE(p.WaitForOutput(HEADLESS_LINE, 20s)) << p.Output();
  p.Signal(SIGTERM);
  ASSERT_TRUE(p.WaitFor(20s)) << p.Output();
  EXPECT_EQ(p.ExitCode(), 1) << p.Output();
  EXPECT_NE(p.Output().find("Error saving settings: "), std::string::npos) << p.Output();
  // The set-up refuses too, before it asks for anything.
  auto setup = Setup({"-rootfolder", data, "-setpassword", "admin"}, "pw\n", "setup.log", true);
  EXPECT_EQ(setup->ExitCode(), 1) << setup->Output();
  EXPECT_NE(setup->Output().find("Cannot read the settings file " + ini +
                                 ": Permission denied. Nothing was changed."),
            std::string::npos)
      << setup->Output();
  struct stat st {};
  ASSERT_EQ(stat(ini.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0u);
  ASSERT_EQ(chmod(ini.c_str(), 0600), 0);
  EXPECT_EQ(ReadFileText(ini), text);
  EXPECT_FALSE(std::filesystem::exists(ini + ".tmp"));
}

// A data folder that cannot be made: the program runs on defaults, and the failed save at
// the end is reported and makes the exit code 1 rather than a silent loss.
TEST_F(Program, UnwritableDataFolderFailsTheSaveVisibly) {
  WriteFileText(dir / "blocker", "a file where a folder should be");
  auto p = StartRunning({"-rootfolder", dir / "blocker/data"}, "first.log");
  p->Signal(SIGTERM);
  ASSERT_TRUE(p->WaitFor(20s)) << p->Output();
  EXPECT_EQ(p->ExitCode(), 1) << p->Output();
  EXPECT_NE(p->Output().find("Error saving settings: "), std::string::npos) << p->Output();
}

// -setpassword stores the hash the window stores for a typed password (MD5 of the salt and the
// password, upper-case hex), names an account that had no user, and leaves every other line
// of the file as it was.
TEST_F(Program, SetPasswordStoresTheWindowsHashAndNothingElse) {
  const std::string data = dir / "data";
  std::filesystem::create_directories(data);
  const std::string before =
      "; the studio's recorder\n[General]\nSlotCount=2\n\n[Webserver]\nPort=8080\nAdminUser=boss\n"
      "AdminPassword=OLDHASH\nAnonymousAccess=admin\n\n[Slot0]\nName=Studio\nMode=Stereo\n";
  WriteFileText(data + "/Tessaret.ini", before);
  // printf 'QuillantMorvexTabri%s' s3cret | md5sum
  auto admin = Setup({"-rootfolder", data, "-setpassword", "admin"}, "s3cret\n", "admin.log");
  EXPECT_EQ(admin->ExitCode(), 0) << admin->Output();
  std::string expected = before;
  expected.replace(expected.find("OLDHASH"), 7, "CB6D1D13F945564B07BA63F215855463");
  EXPECT_EQ(ReadFileText(data + "/Tessaret.ini"), expected);
  EXPECT_NE(admin->Output().find("The password of the administrator's account (user \"boss\") is stored."),
            std::string::npos)
      << admin->Output();

  // The read-only account had neither: its user gets the account's name; a line end of
  // Windows is no part of the password.
  auto reader =
      Setup({"-rootfolder", data, "-setpassword", "readonly"}, "r34d\r\nmore lines\n", "reader.log");
  EXPECT_EQ(reader->ExitCode(), 0) << reader->Output();
  expected.replace(
      expected.find("AnonymousAccess=admin\n"), 22,
      "AnonymousAccess=admin\nReadOnlyPassword=2A201A1A91FF09CB84A3D6539DA912AD\nReadOnlyUser=readonly\n");
  EXPECT_EQ(ReadFileText(data + "/Tessaret.ini"), expected);

  // The web server on, on another port, under another user name: one command, one write.
  auto web =
      Setup({"-rootfolder", data, "-webserver", "on", "-webport", "5300", "-setuser", "readonly", "night"},
            "", "web.log");
  EXPECT_EQ(web->ExitCode(), 0) << web->Output();
  IniFile ini(data + "/Tessaret.ini");
  EXPECT_EQ(ini.ReadString("Webserver", "Enabled", ""), "on");
  EXPECT_EQ(ini.ReadString("Webserver", "Port", ""), "5300");
  EXPECT_EQ(ini.ReadString("Webserver", "ReadOnlyUser", ""), "night");
  EXPECT_EQ(ini.ReadString("Webserver", "AnonymousAccess", ""), "admin");  // not ours to mend
  EXPECT_TRUE(ReadFileText(data + "/Tessaret.ini")
                  .starts_with("; the studio's recorder\n[General]\nSlotCount=2\n\n"));
  // No window, no device, no slot: the set-up starts nothing.
  EXPECT_EQ(web->Output().find(HEADLESS_LINE), std::string::npos) << web->Output();
}

// Wrong arguments are refused before anything is written; a password must be given.
TEST_F(Program, SetupChecksItsArgumentsFirst) {
  const std::string data = dir / "data";
  auto help = Setup({"-help"}, "", "help.log");
  EXPECT_EQ(help->ExitCode(), 0);
  for (const char *option : {"-setpassword admin|readonly", "-setuser admin|readonly NAME",
                             "-webserver on|off", "-webport PORT", "-rootfolder DIR"})
    EXPECT_NE(help->Output().find(option), std::string::npos) << option;
  struct Case {
    std::vector<std::string> args;
    const char *message;
  };
  const Case cases[] = {
      {{"-setpassword", "root"}, "-setpassword takes admin or readonly, not \"root\"."},
      {{"-setpassword"}, "-setpassword needs admin or readonly."},
      {{"-webserver", "yes"}, "-webserver takes on or off, not \"yes\"."},
      {{"-webport", "0"}, "-webport takes a port number from 1 to 65535, not \"0\"."},
      {{"-webport", "70000"}, "-webport takes a port number from 1 to 65535, not \"70000\"."},
      {{"-setuser", "admin", "a:b"},
       "The user name must not be empty nor hold a colon or control characters."},
      {{"-setuser", "admin"}, "-setuser needs a user name after the account."},
      {{"-webserver", "on", "-webserver-port", "1"}, "Unknown argument \"-webserver-port\" (see -help)."},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args{"-rootfolder", data};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto p = Setup(args, "pw\n", "bad.log");
    EXPECT_EQ(p->ExitCode(), 2) << c.message;
    EXPECT_NE(p->Output().find(c.message), std::string::npos) << p->Output();
  }
  EXPECT_FALSE(std::filesystem::exists(data));
  for (const char *input : {"", "\n"}) {
    auto p = Setup({"-rootfolder", data, "-setpassword", "admin", "-webserver", "on"}, input, "empty.log");
    EXPECT_EQ(p->ExitCode(), 1) << p->Output();
    EXPECT_FALSE(std::filesystem::exists(data + "/Tessaret.ini")) << input;
  }
}

// A copy that runs on the data folder would write the file again at its end: the set-up
// refuses, naming it. Another data folder is not its business; a second copy on the same
// folder from another session is refused too.
TEST_F(Program, OneCopyPerDataFolder) {
  const std::string data = dir / "data";
  auto running = StartRunning({"-rootfolder", data}, "running.log");
  auto refused = Setup({"-rootfolder", data, "-setpassword", "admin"}, "pw\n", "refused.log");
  EXPECT_EQ(refused->ExitCode(), 1);
  EXPECT_NE(refused->Output().find("Vorlisk Tessaret is running on the data folder " + data + "/ (process " +
                                   std::to_string(running->Pid()) + "): stop it first"),
            std::string::npos)
      << refused->Output();
  EXPECT_FALSE(std::filesystem::exists(data + "/Tessaret.ini"));
  auto other = Setup({"-rootfolder", dir / "other", "-webserver", "on"}, "", "other.log");
  EXPECT_EQ(other->ExitCode(), 0) << other->Output();

  std::filesystem::create_directories(dir / "run2");
  chmod((dir / "run2").c_str(), 0700);
  auto env = Env();
  env.push_back({"XDG_RUNTIME_DIR", dir / "run2"});
  ProgramProcess second({"-rootfolder", data}, env, dir / "second.log");
  ASSERT_TRUE(second.WaitFor(20s)) << second.Output();
  EXPECT_EQ(second.ExitCode(), 1);
  EXPECT_NE(second.Output().find("Vorlisk Tessaret already runs on the data folder " + data + "/ (process " +
                                 std::to_string(running->Pid()) + "); not starting a second copy"),
            std::string::npos)
      << second.Output();
  EXPECT_FALSE(running->WaitFor(0ms)) << running->Output();
  running->Signal(SIGTERM);
  ASSERT_TRUE(running->WaitFor(20s));
  EXPECT_EQ(running->ExitCode(), 0) << running->Output();
  // Once it has ended, the set-up goes through.
  auto after = Setup({"-rootfolder", data, "-setpassword", "admin"}, "pw\n", "after.log");
  EXPECT_EQ(after->ExitCode(), 0) << after->Output();
}

// The first line of a headless start says what is missing and the command that sets it up;
// run as printed, that command leads to a start whose line gives the web address.
TEST_F(Program, HeadlessLineSaysWhatToDo) {
  const std::string port = std::to_string(FreeLoopbackPort());
  const std::string program = std::filesystem::canonical(ProgramPath());
  struct Case {
    const char *webserver;
    const char *what;
  };
  const Case cases[] = {
      {"", "The web server is off and no account has a password: stop this copy (Ctrl-C) and run "},
      {"AdminPassword=X\n", "The web server is off: stop this copy (Ctrl-C) and run "},
      {"Enabled=on\n", "No account has a password, so nobody can log in: stop this copy (Ctrl-C) and run "},
      {"Enabled=on\nReadOnlyPassword=X\n",
       "The administrator's account has no password, so nobody can change settings: stop this copy (Ctrl-C) "
       "and run "},
      {"Enabled=on\nAnonymousAccess=ReadOnly\n",
       "The administrator's account has no password, so nobody can change settings: stop this copy (Ctrl-C) "
       "and run "},
  };
  const char *commands[] = {"-setpassword admin -webserver on", "-webserver on", "-setpassword admin",
                            "-setpassword admin", "-setpassword admin"};
  int i = 0;
  for (const auto &c : cases) {
    const std::string data = dir / ("data" + std::to_string(i));
    std::filesystem::create_directories(data);
    WriteFileText(data + "/Tessaret.ini", std::string("[Webserver]\nPort=") + port + "\n" + c.webserver);
    auto env = Env();
    env.push_back({"TESSARET_WEB_LOOPBACK", "1"});
    ProgramProcess p({"-rootfolder", data}, env, dir / ("line" + std::to_string(i) + ".log"));
    EXPECT_TRUE(p.WaitForOutput(HEADLESS_LINE, 20s)) << p.Output();
    const std::string line =
        "Vorlisk Tessaret runs headless (no display): web interface only; settings file " + data +
        "/Tessaret.ini. " + c.what + program + " -rootfolder " + data + "/ " + commands[i] + "\n";
    EXPECT_NE(p.Output().find(line), std::string::npos) << p.Output();
    p.Signal(SIGTERM);
    EXPECT_TRUE(p.WaitFor(20s));
    i++;
  }

  // The first case's command as printed (it names this very program), then a start.
  const std::string data = dir / "data0";
  const std::string out = ReadFileText(dir / "line0.log");
  const size_t at = out.find(" and run ") + 9;
  std::vector<std::string> words;
  std::istringstream command(out.substr(at, out.find('\n', at) - at));
  for (std::string word; command >> word;) words.push_back(word);
  ASSERT_EQ(words.front(), program);
  words.erase(words.begin());
  auto setup = Setup(words, "studio-pw\n", "setup.log");
  EXPECT_EQ(setup->ExitCode(), 0) << setup->Output();
  auto env = Env();
  env.push_back({"TESSARET_WEB_LOOPBACK", "1"});
  ProgramProcess ready({"-rootfolder", data}, env, dir / "ready.log");
  EXPECT_TRUE(ready.WaitForOutput("Web server started", 20s)) << ready.Output();
  EXPECT_NE(ready.Output().find("settings file " + data +
                                "/Tessaret.ini; web interface at http://127.0.0.1:" + port + "/\n"),
            std::string::npos)
      << ready.Output();
  ready.Signal(SIGTERM);
  EXPECT_TRUE(ready.WaitFor(20s));
}

}  // namespace
