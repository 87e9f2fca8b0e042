// A recorder set up as a new user without a display would: the password and the web server
// from the command line, then a sound-card slot and a stream slot from the settings page
// alone, against the real program headless, a private PulseAudio server whose sine source
// stands for the sound card, and a local Icecast. Every change must take effect at once (new
// input, new encoder, new folder) and be in the settings file after the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "IcecastServer.h"
#include "LoopbackPort.h"
#include "ProgramProcess.h"
#include "PulseServer.h"
#include "RawHttp.h"
#include "SpawnedProcess.h"
#include "TempDir.h"
#include "ToneBreaks.h"
#include "base/IniFile.h"
#include "web/HTTPServer.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char *ADMIN = "admin:s3cret pass";
constexpr const char *READER = "listener:readpw";

// The recordings in folder (any depth) with the extension, oldest name first.
std::vector<std::string> Recordings(const std::string &folder, const std::string &extension) {
  std::vector<std::string> files;
  if (!fs::exists(folder)) return files;
  for (const auto &entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file() && entry.path().extension() == extension) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

// Waits, bounded, until folder holds a recording with the extension that has grown past
// min_bytes.
bool WaitForRecording(const std::string &folder, const std::string &extension, uintmax_t min_bytes,
                      std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const std::string &f : Recordings(folder, extension)) {
      std::error_code ec;
      if (fs::file_size(f, ec) > min_bytes && !ec) return true;
    }
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

// Whether a JSON document holds "name": value (value as JSON writes it), in any layout.
bool HasMember(const std::string &document, const std::string &name, const std::string &value) {
  std::string compact;
  bool in_string = false;
  for (size_t i = 0; i < document.size(); i++) {
    char c = document[i];
    if (c == '"' && (i == 0 || document[i - 1] != '\\')) in_string = !in_string;
    if (in_string || !std::isspace(static_cast<unsigned char>(c))) compact += c;
  }
  return compact.find("\"" + name + "\":" + value) != std::string::npos;
}

class WebSetup : public ::testing::Test {
 protected:
  // A request with a form body, from this server's page unless origin says otherwise.
  HttpReply Post(const std::string &path, const std::string &body, const std::string &credentials = ADMIN,
                 const std::string &origin = "") {
    std::string from = origin.empty() ? "http://127.0.0.1:" + std::to_string(port) : origin;
    std::string request = GetRequest(path, credentials,
                                     "Origin: " + from +
                                         "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                         "Content-Length: " +
                                         std::to_string(body.size()) + "\r\n");
    request.replace(0, 3, "POST");
    // The browser's Host names the port; the same-origin check compares the two.
    request.replace(request.find("Host: 127.0.0.1"), 15, "Host: 127.0.0.1:" + std::to_string(port));
    return ParseReply(Exchange(port, request + body));
  }
  HttpReply Get(const std::string &path, const std::string &credentials = ADMIN) {
    return ParseReply(Exchange(port, GetRequest(path, credentials)));
  }

  int port = FreeLoopbackPort();
};

}  // namespace

TEST_F(WebSetup, FromTheCommandLineAndTheSettingsPageAloneToTwoRecordingSlots) {
  PulseServer pulse;
  // A source with its own clock, as a sound card has (not a sink's monitor).
  pulse.Pactl(
      {"load-module", "module-sine-source", "source_name=tessaret_sine", "rate=44100", "frequency=1000"});
  IcecastServer icecast;
  icecast.StartSource("/live.mp3", 128, 440);
  TempDir dir;
  auto env = HeadlessEnvironment(dir);
  const std::string data = dir / "data";
  for (const auto &e : pulse.Environment()) env.push_back(e);

  // The first start says what to do; the set-up commands do it.
  {
    ProgramProcess first({"-rootfolder", data}, env, dir / "first.log");
    ASSERT_TRUE(first.WaitForOutput("-setpassword admin -webserver on", 30s)) << first.Output();
    first.Signal(SIGTERM);
    ASSERT_TRUE(first.WaitFor(30s)) << first.Output();
  }
  {
    std::ofstream(dir / "admin.txt") << "s3cret pass\n";
    std::ofstream(dir / "reader.txt") << "readpw\n";
    ProgramProcess setup(
        {"-rootfolder", data, "-setpassword", "admin", "-webserver", "on", "-webport", std::to_string(port)},
        env, dir / "setup.log", false, dir / "admin.txt");
    ASSERT_TRUE(setup.WaitFor(30s));
    ASSERT_EQ(setup.ExitCode(), 0) << setup.Output();
    ProgramProcess reader(
        {"-rootfolder", data, "-setuser", "readonly", "listener", "-setpassword", "readonly"}, env,
        dir / "reader.log", false, dir / "reader.txt");
    ASSERT_TRUE(reader.WaitFor(30s));
    ASSERT_EQ(reader.ExitCode(), 0) << reader.Output();
  }

  ProgramProcess program({"-rootfolder", data}, env, dir / "program.log");
  ASSERT_TRUE(program.WaitForOutput("web interface at http://127.0.0.1:" + std::to_string(port), 30s))
      << program.Output();
  ASSERT_TRUE(program.WaitForOutput("Web server started", 30s)) << program.Output();

  // The device list names the sine source; the form offers its key.
  HttpReply devices = Get("/ws/devices");
  ASSERT_EQ(devices.status, 200) << devices.body;
  const std::string key = "WASAPI:tessaret_sine";
  ASSERT_TRUE(HasMember(devices.body, "Key", "\"" + key + "\"")) << devices.body;
  ASSERT_TRUE(HasMember(devices.body, "Kind", "\"PulseAudio\"")) << devices.body;
  HttpReply page = Get("/settings.html");
  ASSERT_EQ(page.status, 200);

  const std::string rec0 = dir / "rec0", rec1 = dir / "rec1";
  // Refused alike before anything is stored: a reader, another site's page, a relative folder.
  HttpReply by_reader = Post("/ws/slot/0/settings", "Source=Soundcard&Device=" + UrlEncode(key), READER);
  EXPECT_EQ(by_reader.status, 403) << by_reader.body;
  HttpReply cross = Post("/ws/slot/0/settings", "Source=Soundcard&Device=" + UrlEncode(key), ADMIN,
                         "http://attacker.example");
  EXPECT_EQ(cross.status, 403) << cross.body;
  EXPECT_NE(cross.body.find("attacker.example"), std::string::npos) << cross.body;
  HttpReply relative = Post("/ws/slot/0/settings", "Source=Soundcard&Folder=recordings");
  EXPECT_EQ(relative.status, 400) << relative.body;
  EXPECT_NE(relative.body.find("Folder"), std::string::npos) << relative.body;
  HttpReply form = Get("/ws/slot/0/settings", READER);
  ASSERT_EQ(form.status, 200);
  EXPECT_TRUE(HasMember(form.body, "Editable", "false")) << form.body;
  EXPECT_TRUE(HasMember(form.body, "Source", "\"None\"")) << "a refused change was stored";

  // The sound-card slot and the stream slot.
  HttpReply card = Post("/ws/slot/0/settings", "Name=Studio&Source=Soundcard&Device=" + UrlEncode(key) +
                                                   "&Folder=" + UrlEncode(rec0) + "&FlatFilenames=on");
  ASSERT_EQ(card.status, 200) << card.body;
  EXPECT_TRUE(HasMember(card.body, "InputChanged", "true")) << card.body;
  HttpReply stream =
      Post("/ws/slot/1/settings", "Source=Stream&StreamURL=" + UrlEncode(icecast.Url("/live.mp3")) +
                                      "&Folder=" + UrlEncode(rec1) + "&FlatFilenames=on");
  ASSERT_EQ(stream.status, 200) << stream.body;
  ASSERT_TRUE(program.WaitForOutput("Studio: Encoding to file " + rec0, 30s)) << program.Output();
  ASSERT_TRUE(program.WaitForOutput("Slot 2: Encoding to file " + rec1, 30s)) << program.Output();
  EXPECT_NE(program.Output().find("Settings of slot 1 changed from the web interface by admin"),
            std::string::npos)
      << program.Output();
  ASSERT_TRUE(WaitForRecording(rec0, ".mp3", 40000, 30s));
  ASSERT_TRUE(WaitForRecording(rec1, ".mp3", 40000, 30s));

  // A new format restarts the stream slot's encoder; a new folder moves the sound-card slot's
  // next file there.
  HttpReply format = Post("/ws/slot/1/settings", "Format=ogg&Bitrate=96");
  ASSERT_EQ(format.status, 200) << format.body;
  EXPECT_TRUE(HasMember(format.body, "EncoderChanged", "true")) << format.body;
  const std::string rec0b = dir / "rec0b";
  HttpReply folder = Post("/ws/slot/0/settings", "Folder=" + UrlEncode(rec0b));
  ASSERT_EQ(folder.status, 200) << folder.body;
  EXPECT_TRUE(WaitForRecording(rec1, ".ogg", 20000, 30s)) << program.Output();
  EXPECT_TRUE(WaitForRecording(rec0b, ".mp3", 40000, 30s)) << program.Output();

  // The form in Chromium against the running program; its picture is left in the build folder.
  const std::string source_dir =
      std::getenv("TESSARET_SOURCE_DIR") ? std::getenv("TESSARET_SOURCE_DIR") : ".";
  const std::string binary_dir =
      std::getenv("TESSARET_BINARY_DIR") ? std::getenv("TESSARET_BINARY_DIR") : ".";
  if (fs::exists(source_dir + "/tests/web/e2e/node_modules/playwright-core")) {
    SpawnedProcess node(
        {"/usr/bin/node", "--test", "--test-reporter=spec", source_dir + "/tests/web/e2e/settings.test.mjs"},
        {{"TESSARET_URL", "http://127.0.0.1:" + std::to_string(port)},
         {"TESSARET_ADMIN_USER", "admin"},
         {"TESSARET_ADMIN_PASSWORD", "s3cret pass"},
         {"TESSARET_READER_USER", "listener"},
         {"TESSARET_READER_PASSWORD", "readpw"},
         {"TESSARET_CARD_SLOT", "0"},
         {"TESSARET_DEVICE_KEY", key},
         {"TESSARET_STREAM_SLOT", "1"},
         {"TESSARET_STREAM_URL", icecast.Url("/live.mp3")},
         {"TESSARET_SCREENSHOT", binary_dir + "/settings-form.png"}},
        dir / "settings-page.log");
    ASSERT_TRUE(node.WaitFor(180s)) << LogTail(dir / "settings-page.log");
    EXPECT_EQ(node.Status(), 0) << LogTail(dir / "settings-page.log", 6000);
  } else {
    ADD_FAILURE() << "playwright-core is not installed in tests/web/e2e (make test installs it)";
  }
  std::this_thread::sleep_for(2s);

  program.Signal(SIGTERM);
  ASSERT_TRUE(program.WaitFor(30s)) << program.Output();
  EXPECT_EQ(program.ExitCode(), 0) << program.Output();

  // Every file plays and holds the sound card's tone whole, from its start to its end, also
  // across the cut that the new folder made.
  for (const std::string &folder_path : {rec0, rec0b}) {
    auto files = Recordings(folder_path, ".mp3");
    ASSERT_FALSE(files.empty()) << folder_path;
    for (const std::string &f : files) {
      ToneCheck check = CheckToneFile(f);
      const double seconds = ProbeSeconds(f);
      EXPECT_GT(seconds, 1.0) << f;
      EXPECT_TRUE(check.breaks.empty()) << f << ": " << Describe(check);
      EXPECT_NEAR(check.ToneSeconds(), seconds, 0.5) << f << ": " << Describe(check);
      EXPECT_GT(check.amplitude, 8000) << f << ": " << Describe(check);
    }
  }
  auto mp3 = Recordings(rec1, ".mp3"), ogg = Recordings(rec1, ".ogg");
  ASSERT_FALSE(mp3.empty());
  ASSERT_FALSE(ogg.empty());
  EXPECT_GT(ProbeSeconds(mp3.back()), 1.0);
  EXPECT_GT(ProbeSeconds(ogg.back()), 1.0);

  IniFile after(dir / "data/Tessaret.ini");
  EXPECT_EQ(after.ReadString("Slot0", "Name", ""), "Studio A");
  EXPECT_EQ(after.ReadString("Slot0", "Source", ""), "Soundcard");
  EXPECT_EQ(after.ReadString("Slot0", "Device", ""), key);
  EXPECT_EQ(after.ReadString("Slot0", "Folder", ""), rec0b);
  EXPECT_EQ(after.ReadString("Slot1", "Source", ""), "Stream");
  EXPECT_EQ(after.ReadString("Slot1", "StreamURL", ""), icecast.Url("/live.mp3"));
  EXPECT_EQ(after.ReadString("Slot1", "Format", ""), "ogg");
  EXPECT_EQ(after.ReadString("Webserver", "AdminPassword", ""), PasswordHash("s3cret pass"));
}
