// The Debian package that `make package` ships, made here by CPack from this build tree:
// what it installs, what it depends on, its maintainer scripts, lintian's verdict, the
// systemd unit as systemd-analyze reads it, and the man page as man renders it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "SpawnedProcess.h"
#include "TempDir.h"

namespace {

struct Result {
  int code = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs a shell command line; its output and error apart.
Result Shell(const std::string &command, const std::string &scratch) {
  const std::string out = scratch + "/shell.stdout", err = scratch + "/shell.stderr";
  int status = std::system((command + " >'" + out + "' 2>'" + err + "'").c_str());
  Result r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = ReadFileText(out);
  r.err = ReadFileText(err);
  return r;
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string Env(const char *name) {
  const char *value = std::getenv(name);
  return value ? value : "";
}

// One package for the whole suite, unpacked once.
class Package : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir;
    const std::string binary_dir = Env("TESSARET_BINARY_DIR");
    std::filesystem::create_directories(*dir / "out");
    Result packed =
        Shell("cpack -G DEB -B '" + (*dir / "out") + "' --config '" + binary_dir + "/CPackConfig.cmake'",
              dir->Path());
    build_log = packed.out + packed.err;
    std::error_code no_folder;
    for (const auto &entry : std::filesystem::directory_iterator(*dir / "out", no_folder))
      if (entry.path().extension() == ".deb") deb = entry.path();
    if (deb.empty()) return;
    Shell("dpkg-deb -x '" + deb + "' '" + (*dir / "root") + "'", dir->Path());
    Shell("dpkg-deb -e '" + deb + "' '" + (*dir / "control") + "'", dir->Path());
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  void SetUp() override { ASSERT_FALSE(deb.empty()) << build_log; }
  std::string Root() const { return *dir / "root"; }
  std::string Scratch() const { return dir->Path(); }

  static inline TempDir *dir = nullptr;
  static inline std::string deb;
  static inline std::string build_log;
};

// Every file with its mode and owner, and nothing else; folders only as the files' parents.
TEST_F(Package, InstallsExactlyItsFiles) {
  Result list = Shell("dpkg-deb -c '" + deb + "'", Scratch());
  ASSERT_EQ(list.code, 0) << list.err;
  std::map<std::string, std::string> files;
  for (const std::string &line : Lines(list.out)) {
    std::istringstream in(line);
    std::string mode, owner, size, date, time, path;
    in >> mode >> owner >> size >> date >> time >> path;
    EXPECT_EQ(owner, "root/root") << line;
    if (mode[0] != 'd') files[path] = mode;
  }
  const std::map<std::string, std::string> expected{
      {"./usr/bin/tessaret", "-rwxr-xr-x"},
      {"./usr/share/man/man1/tessaret.1.gz", "-rw-r--r--"},
      {"./usr/share/doc/tessaret/README.md.gz", "-rw-r--r--"},
      {"./usr/share/doc/tessaret/changelog.gz", "-rw-r--r--"},
      {"./usr/share/doc/tessaret/copyright", "-rw-r--r--"},
      {"./lib/systemd/system/tessaret.service", "-rw-r--r--"},
      {"./usr/lib/sysusers.d/tessaret.conf", "-rw-r--r--"},
      {"./usr/lib/tmpfiles.d/tessaret.conf", "-rw-r--r--"},
  };
  EXPECT_EQ(files, expected);
  // The program is stripped: debugging symbols stay in the build tree.
  Result file = Shell("file -b '" + Root() + "/usr/bin/tessaret'", Scratch());
  EXPECT_NE(file.out.find(", stripped"), std::string::npos) << file.out;
}

// apt-get install pulls in what the program needs: its libraries (found by dpkg-shlibdeps),
// the encoder programs it starts and the tool its maintainer scripts use.
TEST_F(Package, DependsOnTheLibrariesAndTheEncoders) {
  Result fields =
      Shell("dpkg-deb -f '" + deb + "' Package Version Architecture Section Depends Maintainer", Scratch());
  ASSERT_EQ(fields.code, 0) << fields.err;
  EXPECT_NE(fields.out.find("Package: tessaret\n"), std::string::npos) << fields.out;
  EXPECT_NE(fields.out.find("Section: sound\n"), std::string::npos) << fields.out;
  std::string depends;
  for (const std::string &line : Lines(fields.out))
    if (line.starts_with("Depends: ")) depends = line.substr(9);
  std::set<std::string> names;
  std::istringstream in(depends);
  for (std::string word; std::getline(in, word, ',');) {
    size_t b = word.find_first_not_of(' ');
    size_t e = word.find_first_of(" (|", b);
    names.insert(word.substr(b, e == std::string::npos ? std::string::npos : e - b));
  }
  for (const char *name :
       {"adduser", "lame", "twolame", "vorbis-tools", "libsystemd0", "libqt6widgets6", "libqt6gui6",
        "libsqlite3-0", "libasound2", "libpulse0", "libpcre2-8-0", "libssl3"})
    EXPECT_TRUE(names.count(name)) << name << " missing from: " << depends;
  EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string &n) {
    return n.starts_with("libavformat");
  })) << depends;
}

// The maintainer scripts: present, executable, valid shell; postinst makes the service user
// in the audio group and never starts a service that nobody has configured yet.
TEST_F(Package, MaintainerScriptsCreateTheUserAndStartNothing) {
  for (const char *name : {"postinst", "prerm", "postrm"}) {
    const std::string path = Scratch() + "/control/" + name;
    ASSERT_TRUE(std::filesystem::exists(path)) << name;
    auto perms = std::filesystem::status(path).permissions();
    EXPECT_NE(perms & std::filesystem::perms::owner_exec, std::filesystem::perms::none) << name;
    Result syntax = Shell("sh -n '" + path + "'", Scratch());
    EXPECT_EQ(syntax.code, 0) << name << ": " << syntax.err;
  }
  const std::string postinst = ReadFileText(Scratch() + "/control/postinst");
  EXPECT_NE(postinst.find("adduser --system --group --home /var/lib/tessaret"), std::string::npos);
  EXPECT_NE(postinst.find("adduser --quiet tessaret audio"), std::string::npos);
  for (const char *call :
       {"deb-systemd-helper enable", "systemctl enable", "deb-systemd-invoke start", "systemctl start"})
    EXPECT_EQ(postinst.find(call), std::string::npos) << call;
  const std::string sysusers = ReadFileText(Root() + "/usr/lib/sysusers.d/tessaret.conf");
  EXPECT_NE(sysusers.find("u tessaret - \"Tessaret broadcast logger\" /var/lib/tessaret"), std::string::npos);
  EXPECT_NE(sysusers.find("m tessaret audio"), std::string::npos);
}

// lintian has nothing to say, but for the tags listed here with the reason each is accepted.
TEST_F(Package, LintianIsClean) {
  const std::set<std::string> accepted{
      // Information only: the service needs systemd (readiness, watchdog, sandbox); without
      // systemd the program is started by hand or by another supervisor, as the README says.
      "package-supports-alternative-init-but-no-init.d-script",
  };
  Result lintian = Shell("lintian --no-cfg --display-info --tag-display-limit 0 '" + deb + "'", Scratch());
  std::vector<std::string> tags;
  for (const std::string &line : Lines(lintian.out)) {
    // "E: tessaret: tag-name [details]"
    size_t a = line.find(": ");
    size_t b = a == std::string::npos ? std::string::npos : line.find(": ", a + 2);
    if (b == std::string::npos) {
      tags.push_back(line);
      continue;
    }
    std::string tag = line.substr(b + 2, line.find(' ', b + 2) - (b + 2));
    if (!accepted.count(tag)) tags.push_back(line);
  }
  EXPECT_EQ(tags, std::vector<std::string>{}) << lintian.err;
  EXPECT_TRUE(lintian.code == 0 || lintian.code == 2) << lintian.code << "\n" << lintian.out << lintian.err;
}

// The unit as systemd reads it. It is checked beside the system's own units (which the
// unpacked package lacks), with its ExecStart= pointing into the unpacked package and the
// man page of its Documentation= found there.
TEST_F(Package, SystemdAcceptsTheUnit) {
  const std::string unit = Root() + "/lib/systemd/system/tessaret.service";
  const std::string text = ReadFileText(unit);
  std::string copy = text;
  const std::string exec = "ExecStart=/usr/bin/tessaret";
  ASSERT_NE(copy.find(exec), std::string::npos);
  copy.replace(copy.find(exec), exec.size(), "ExecStart=" + Root() + "/usr/bin/tessaret");
  WriteFileText(Scratch() + "/tessaret.service", copy);
  Result verify = Shell(
      "MANPATH='" + Root() + "/usr/share/man' systemd-analyze verify '" + Scratch() + "/tessaret.service'",
      Scratch());
  EXPECT_EQ(verify.code, 0) << verify.out << verify.err;
  EXPECT_EQ(verify.err, "");
  for (const char *line :
       {"Type=notify", "ExecStart=/usr/bin/tessaret -rootfolder /var/lib/tessaret", "User=tessaret",
        "SupplementaryGroups=audio", "StateDirectory=tessaret", "WatchdogSec=", "Restart=on-failure",
        "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes", "NoNewPrivileges=yes"})
    EXPECT_NE(text.find(std::string("\n") + line), std::string::npos) << line;
  // Settings that would hide the sound devices or refuse the audio threads realtime.
  for (const char *line :
       {"PrivateDevices=", "DevicePolicy=", "DeviceAllow=", "RestrictRealtime=", "ProtectClock="})
    EXPECT_EQ(text.find(std::string("\n") + line), std::string::npos) << line;
}

// The man page renders without a warning and has the sections a reader looks for.
TEST_F(Package, ManPageRenders) {
  Result man =
      Shell("MANWIDTH=80 man --warnings -l '" + Root() + "/usr/share/man/man1/tessaret.1.gz'", Scratch());
  EXPECT_EQ(man.code, 0) << man.err;
  EXPECT_EQ(man.err, "");
  for (const char *heading :
       {"NAME", "SYNOPSIS", "OPTIONS", "FILES", "ENVIRONMENT", "SIGNALS", "EXIT STATUS"})
    EXPECT_NE(man.out.find(std::string("\n") + heading + "\n"), std::string::npos) << heading << "\n"
                                                                                   << man.out;
  EXPECT_NE(man.out.find("-rootfolder folder"), std::string::npos) << man.out;
  EXPECT_NE(man.out.find("NOTIFY_SOCKET"), std::string::npos);
  EXPECT_EQ(man.out.find("@PROJECT_VERSION@"), std::string::npos);
}

}  // namespace
