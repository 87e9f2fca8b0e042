// The operator's view of the real program, headless, with six slots in the six states: a
// clocked tone, a silent input, a stream whose server refuses, a missing encoder, a stopped
// slot and a disabled one. /ws/status tells each slot's truth, the alarms go on and off once
// each with the alarm command's environment, a hanging alarm command is killed without holding
// anything up, /metrics passes promtool under the read documents' access rules, and the status
// page shows the six states in Chromium.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include "LoopbackPort.h"
#include "ProgramProcess.h"
#include "Promtool.h"
#include "PulseServer.h"
#include "SpawnedProcess.h"
#include "TempDir.h"
#include "base/IniFile.h"
#include "web/HTTPServer.h"

namespace {

using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  std::string body;
};

// GET through curl; credentials "user:password" or none.
Reply Fetch(const TempDir &dir, const std::string &url, const std::string &credentials = "") {
  std::string out = dir / "reply.txt";
  std::string command = "curl -s -o '" + out + "' -w '%{http_code}' " +
                        (credentials.empty() ? "" : "-u '" + credentials + "' ") + "'" + url + "'";
  Reply reply;
  reply.status = std::atoi(CommandOutput(command).c_str());
  reply.body = ReadFileText(out);
  return reply;
}

// The slot objects of a /ws/status document (the program's layout: no nested objects), by ID.
std::map<int, std::string> SlotObjects(const std::string &json) {
  std::map<int, std::string> slots;
  std::regex id("\"ID\": (\\d+)");
  size_t start = 0;
  while ((start = json.find('{', start)) != std::string::npos) {
    size_t end = json.find('}', start);
    if (end == std::string::npos) break;
    std::string object = json.substr(start, end - start);
    std::smatch m;
    if (std::regex_search(object, m, id)) slots[std::stoi(m[1])] = object;
    start = end;
  }
  return slots;
}

// A member's value: a string unescaped (for the escapes these tests meet), else the raw text.
std::string Field(const std::string &object, const std::string &name) {
  std::smatch m;
  std::regex string_member("\"" + name + "\": \"((?:[^\"\\\\]|\\\\.)*)\"");
  if (std::regex_search(object, m, string_member)) {
    std::string value = m[1], out;
    for (size_t i = 0; i < value.size(); i++) {
      if (value[i] == '\\' && i + 1 < value.size()) i++;
      out += value[i];
    }
    return out;
  }
  std::regex other("\"" + name + "\": (\\[[^\\]]*\\]|[^,\\r\\n]+)");
  if (std::regex_search(object, m, other)) return m[1];
  return "<missing>";
}

class OperatorView : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "shots");
    // A source with its own clock, as a sound card has.
    pulse.Pactl({"load-module", "module-sine-source", "source_name=tesssine", "rate=44100", "frequency=440"});
  }

  std::string StatusJson() { return Fetch(dir, Url("/ws/status"), "admin:adminpw").body; }
  std::map<int, std::string> Status() { return SlotObjects(StatusJson()); }
  std::string Url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  // Waits (bounded) until pred holds for the status document.
  bool WaitForStatus(const std::function<bool(std::map<int, std::string> &)> &pred,
                     std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto slots = Status();
      if (slots.size() == 6 && pred(slots)) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(200ms);
    }
  }
  // The alarm command's record, one line per run: slot|name|event|state|seconds|message.
  std::vector<std::string> AlarmLines(const std::string &prefix) {
    std::vector<std::string> lines;
    std::string text = ReadFileText(dir / "alarms.txt");
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      if (text.compare(start, prefix.size(), prefix) == 0) lines.push_back(text.substr(start, end - start));
    return lines;
  }

  PulseServer pulse;
  TempDir dir;
  int port = FreeLoopbackPort();
};

TEST_F(OperatorView, EachSlotsTruthAlarmsAndMetrics) {
  const std::string script = dir / "alarm.sh";
  // The stand-in for a mail or webhook script: records what it got; the input alarm's run hangs.
  WriteFileText(script,
                "#!/bin/sh\n"
                "echo \"$TESSARET_SLOT|$TESSARET_SLOT_NAME|$TESSARET_EVENT|$TESSARET_STATE|$TESSARET_SECONDS|"
                "$TESSARET_MESSAGE\" >> '" +
                    (dir / "alarms.txt") +
                    "'\n"
                    "echo \"told the operator: $TESSARET_EVENT $TESSARET_STATE\"\n"
                    "if [ \"$TESSARET_EVENT\" = input ]; then exec sleep 600; fi\n");
  chmod(script.c_str(), 0755);
  EnvironmentList env = HeadlessEnvironment(dir);
  {
    IniFile ini(dir / "data/Tessaret.ini");
    ini.WriteString("General", "SlotCount", "6");
    ini.WriteString("General", "AlarmCommand", "\"" + script + "\"");
    ini.WriteString("Webserver", "Port", std::to_string(port));
    ini.WriteString("Webserver", "AdminUser", "admin");
    ini.WriteString("Webserver", "AdminPassword", PasswordHash("adminpw"));
    ini.WriteString("Webserver", "ReadOnlyUser", "reader");
    ini.WriteString("Webserver", "ReadOnlyPassword", PasswordHash("readpw"));
    ini.WriteString("Webserver", "Enabled", "on");
    const std::map<std::string, std::map<std::string, std::string>> slots = {
        {"Slot0", {{"Name", "Tone"}, {"Source", "Soundcard"}, {"Device", "WASAPI:tesssine"}}},
        {"Slot1",
         {{"Name", "Quiet"},
          {"Source", "Soundcard"},
          {"Device", "WASAPI:" + pulse.MonitorSource()},
          {"SilenceAlarm", "3"}}},
        {"Slot2",
         {{"Name", "Relay"},
          {"Source", "Stream"},
          {"StreamURL", "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/live.mp3"},
          {"SilenceAlarm", "3"}}},
        {"Slot3",
         {{"Name", "Archive"},
          {"Source", "Soundcard"},
          {"Device", "WASAPI:tesssine"},
          {"EncoderFilename", dir / "no-such-encoder"}}},
        {"Slot4",
         {{"Name", "Spare"}, {"Source", "Soundcard"}, {"Device", "WASAPI:tesssine"}, {"Enabled", "off"}}},
        {"Slot5", {{"Name", "Unused"}, {"Source", "None"}}},
    };
    for (const auto &[section, keys] : slots) {
      ini.WriteString(section, "Folder", dir / section);
      ini.WriteString(section, "SilenceThreshold", section == "Slot2" ? "0" : "-50");
      for (const auto &[key, value] : keys) ini.WriteString(section, key, value);
    }
    ini.Flush();
  }
  for (const auto &e : pulse.Environment()) env.push_back(e);
  ProgramProcess program({"-rootfolder", dir / "data"}, env, dir / "program.log");
  ASSERT_TRUE(program.WaitForOutput("Web server started", 30s)) << program.Output();

  // The six states, and the alarms that belong to them.
  ASSERT_TRUE(WaitForStatus(
      [](auto &s) {
        return Field(s[0], "State") == "recording" && Field(s[1], "State") == "silent" &&
               Field(s[2], "Alarms").find("input") != std::string::npos;
      },
      30s))
      << StatusJson() << program.Output();
  auto s = Status();
  const std::string tone = s[0], quiet = s[1], relay = s[2], archive = s[3], spare = s[4], unused = s[5];
  // Recording a tone: the device as the input line, the file relative to the folder.
  EXPECT_EQ(Field(tone, "InputError"), "false");
  EXPECT_NE(Field(tone, "InputText"), "");
  EXPECT_EQ(Field(tone, "SilenceDetection"), "true");
  // Sound within the last second (a capture that delivers in bursts may leave a second's gap).
  EXPECT_LE(std::stoi(Field(tone, "Silence")), 1) << tone;
  EXPECT_EQ(Field(tone, "Alarms"), "[]");
  EXPECT_TRUE(std::filesystem::exists(dir / ("Slot0/" + Field(tone, "File")))) << tone;
  EXPECT_EQ(Field(tone, "FramesLost"), "0");
  // Silent under a negative threshold: the alarm is on.
  EXPECT_EQ(Field(quiet, "Alarms"), "[\r\n   \"silence\"]");
  EXPECT_EQ(Field(quiet, "SilenceAlarm"), "3");
  // The refused stream: its file runs, its input does not; detection is off (threshold 0).
  EXPECT_EQ(Field(relay, "State"), "no-input");
  EXPECT_EQ(Field(relay, "InputError"), "true");
  EXPECT_NE(Field(relay, "InputText"), "");
  EXPECT_EQ(Field(relay, "Recording"), "true");
  EXPECT_EQ(Field(relay, "SilenceDetection"), "false");
  EXPECT_EQ(Field(archive, "State"), "encoder-error");
  EXPECT_NE(Field(archive, "EncoderError"), "");
  EXPECT_EQ(Field(archive, "File"), "");
  EXPECT_EQ(Field(archive, "Alarms"), "[\r\n   \"encoder\"]");
  EXPECT_EQ(Field(spare, "State"), "stopped");
  EXPECT_EQ(Field(spare, "Alarms"), "[]");
  EXPECT_EQ(Field(unused, "State"), "disabled");
  EXPECT_EQ(Field(unused, "InputText"), "Disabled");

  // The alarms in the log, each once, and the command's record of them.
  for (const char *line :
       {"Quiet: Silence for 3 seconds", "Relay: Input lost for ", "Archive: Encoder failed: "})
    EXPECT_NE(program.Output().find(line), std::string::npos) << line << "\n" << program.Output();
  ASSERT_TRUE(program.WaitForOutput(
      "Archive: Alarm command (encoder begin) ended with exit code 0: told the operator: encoder begin", 10s))
      << program.Output();
  EXPECT_EQ(AlarmLines("1|"),
            (std::vector<std::string>{"1|Quiet|silence|begin|3|Quiet: Silence for 3 seconds"}));
  EXPECT_EQ(AlarmLines("3|").size(), 1u);
  EXPECT_EQ(AlarmLines("2|").size(), 1u);

  // /metrics: clean for promtool, the same truth, the read documents' access rules.
  Reply metrics = Fetch(dir, Url("/metrics"), "reader:readpw");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(PromtoolProblems(metrics.body), "") << metrics.body;
  for (const char *line : {"tessaret_slot_state{slot=\"1\",name=\"Quiet\",state=\"silent\"} 1",
                           "tessaret_slot_alarm{slot=\"1\",name=\"Quiet\",alarm=\"silence\"} 1",
                           "tessaret_slot_alarm{slot=\"3\",name=\"Archive\",alarm=\"encoder\"} 1",
                           "tessaret_slot_recording{slot=\"2\",name=\"Relay\"} 1",
                           "tessaret_slot_files_started_total{slot=\"3\",name=\"Archive\"} 0"})
    EXPECT_NE(metrics.body.find(line), std::string::npos) << line << "\n" << metrics.body;
  EXPECT_NE(metrics.body.find("tessaret_slot_folder_free_bytes{slot=\"0\",name=\"Tone\"} "),
            std::string::npos);
  EXPECT_EQ(Fetch(dir, Url("/metrics")).status, 401);
  EXPECT_EQ(Fetch(dir, Url("/metrics"), "reader:wrong").status, 401);

  // The status page in Chromium on the six states, with screenshots to look at.
  const std::string source_dir =
      std::getenv("TESSARET_SOURCE_DIR") ? std::getenv("TESSARET_SOURCE_DIR") : ".";
  const std::string binary_dir =
      std::getenv("TESSARET_BINARY_DIR") ? std::getenv("TESSARET_BINARY_DIR") : ".";
  if (std::filesystem::exists(source_dir + "/tests/web/e2e/node_modules/playwright-core")) {
    std::filesystem::create_directories(binary_dir + "/screenshots/program");
    SpawnedProcess node(
        {"/usr/bin/node", "--test", "--test-reporter=spec", source_dir + "/tests/web/e2e/status.test.mjs"},
        {{"TESSARET_URL", Url("")},
         {"TESSARET_ADMIN_USER", "admin"},
         {"TESSARET_ADMIN_PASSWORD", "adminpw"},
         {"SCREENSHOT_DIR", binary_dir + "/screenshots/program"}},
        dir / "page.log");
    ASSERT_TRUE(node.WaitFor(180s)) << LogTail(dir / "page.log");
    EXPECT_EQ(node.Status(), 0) << LogTail(dir / "page.log", 6000);
  } else {
    ADD_FAILURE() << "playwright-core is not installed in tests/web/e2e (make test installs it)";
  }

  // Sound comes back to the quiet slot: the page's document shows it, the alarm ends once.
  auto sound = pulse.PlayTone(pulse.SinkName(), 1000, 0.5);
  const auto played = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitForStatus([](auto &now) { return Field(now[1], "State") == "recording"; }, 20s))
      << StatusJson();
  std::printf("sound seen on /ws/status %lld ms after the tone began\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - played)
                                         .count()));
  ASSERT_TRUE(program.WaitForOutput("Quiet: Alarm command (silence end) ended with exit code 0", 10s))
      << program.Output();
  auto quiet_runs = AlarmLines("1|");
  ASSERT_EQ(quiet_runs.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      quiet_runs[1], m,
      std::regex(R"(1\|Quiet\|silence\|end\|(\d+)\|Quiet: Sound again after (\d+) seconds)")))
      << quiet_runs[1];
  EXPECT_EQ(m[1], m[2]);
  EXPECT_GE(std::stoi(m[1]), 3);
  EXPECT_NE(program.Output().find("Quiet: Sound again after "), std::string::npos);

  // The hanging run is killed after 30 seconds; meanwhile nothing waited for it (the other
  // slots' runs above ended, the status changed).
  ASSERT_TRUE(program.WaitForOutput(
      "Relay: Alarm command (input begin) killed after 30 seconds: told the operator: input begin", 45s))
      << program.Output();
  EXPECT_EQ(AlarmLines("2|").size(), 1u);

  program.Signal(SIGTERM);
  ASSERT_TRUE(program.WaitFor(30s)) << program.Output();
  EXPECT_EQ(program.ExitCode(), 0) << program.Output();
  // The alarm time is kept in the slot's section.
  IniFile after(dir / "data/Tessaret.ini");
  EXPECT_EQ(after.ReadString("Slot1", "SilenceAlarm", ""), "3");
  EXPECT_EQ(after.ReadString("Slot0", "SilenceAlarm", ""), "0");
}

}  // namespace
