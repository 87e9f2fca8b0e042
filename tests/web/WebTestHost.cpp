// web_test_host: a real HTTPServer over a test host with recorded slots, for the browser
// tests. Slot 0 "Studio" records and has two MP3 recordings of today (made with lame) in a
// real index database; slot 1 "Stream" is stopped and shows a stream title; slots 2 to 5 are
// silent, without input, with a failed encoder and disabled.
//
//   web_test_host [--port N] [--folder DIR]
//
// Prints "PORT <n>" once listening, then one "POSTED <message> <wparam>" line per command;
// ends when standard input closes or on SIGTERM/SIGINT. Accounts: admin/adminpw (Admin),
// reader/readpw (ReadOnly); anonymous requests get no access.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "FakeHost.h"
#include "TempDir.h"
#include "base/DateTime.h"
#include "base/MsClock.h"
#include "web/HTTPServer.h"

namespace {

// Echoes every posted command on standard output for the test script.
class PrintingHost : public FakeHost {
 public:
  void PostSlotMessage(unsigned message, int wparam) noexcept override {
    FakeHost::PostSlotMessage(message, wparam);
    std::printf("POSTED 0x%x %d\n", message, wparam);
    std::fflush(stdout);
  }
};

// Encodes seconds of a stereo tone with lame into path. Throws on error.
void MakeMp3(const std::string &path, int seconds, double frequency) {
  int in[2];
  if (pipe(in) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in[0], 0);
    close(in[0]);
    close(in[1]);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execlp("lame", "lame", "--quiet", "-r", "-s", "44.1", "--bitwidth", "16", "--signed", "--little-endian",
           "-m", "j", "-b", "64", "-", path.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  close(in[0]);
  const int rate = 44100;
  std::vector<int16_t> block(2 * rate);
  for (int s = 0; s < seconds; s++) {
    for (int i = 0; i < rate; i++) {
      double t = static_cast<double>(s * rate + i) / rate;
      auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * frequency * t));
      block[2 * i] = block[2 * i + 1] = v;
    }
    const char *p = reinterpret_cast<const char *>(block.data());
    size_t left = block.size() * sizeof(int16_t);
    while (left > 0) {
      ssize_t n = write(in[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  close(in[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("lame failed for " + path);
}

volatile sig_atomic_t stop_requested = 0;
void OnSignal(int) { stop_requested = 1; }

}  // namespace

int main(int argc, char **argv) {
  int port = 0;
  std::string folder;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--folder") == 0) folder = argv[i + 1];
  }
  signal(SIGPIPE, SIG_IGN);
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  try {
    std::unique_ptr<TempDir> temp;
    if (folder.empty()) {
      temp = std::make_unique<TempDir>();
      folder = temp->Path();
    }
    PrintingHost host;
    WebSlotStatus studio;
    studio.Name = "Studio";
    studio.Source = studio.InputText = "Line 1";
    studio.State = SlotState::Recording;
    studio.Recording = true;
    studio.LastSoundTick = studio.LastTitleTick = MsClock();
    studio.PeakLeft = 0.5f;
    studio.PeakRight = 0.3f;
    studio.Folder = folder + "/studio";
    studio.FileName = "2010/05/03/2010-05-03-14-00-00.mp3";
    studio.FileElapsed = 754;
    studio.SilenceDetection = true;
    host.AddSlot(studio);
    WebSlotStatus stream;
    stream.Name = "Stream";
    stream.Source = "http://127.0.0.1:8000/live.mp3";
    stream.State = SlotState::Stopped;
    stream.CurrentTitle = stream.InputText = "Artist – Title";
    stream.LastSoundTick = MsClock() - 42000;
    stream.LastTitleTick = MsClock() - 7000;
    stream.Folder = folder + "/stream";
    stream.SilenceDetection = true;
    host.AddSlot(stream);
    // One slot in each of the other states, for the status page.
    WebSlotStatus silent = studio;
    silent.Name = "Night";
    silent.Source = silent.InputText = "Line 2";
    silent.State = SlotState::Silent;
    silent.LastSoundTick = MsClock() - 95000;
    silent.SilenceAlarm = 60;
    silent.Alarms = SlotAlarmBit(SlotAlarm::Silence);
    silent.PeakLeft = silent.PeakRight = 0;
    silent.Folder = folder + "/night";
    host.AddSlot(silent);
    WebSlotStatus lost = stream;
    lost.Name = "Relay";
    lost.State = SlotState::NoInput;
    lost.Recording = true;
    lost.CurrentTitle.clear();
    lost.InputText = "Reconnecting...";
    lost.InputError = true;
    lost.FileName = "2010-05-03-14-00-00.mp3";
    lost.FileElapsed = 3725;
    lost.Alarms = SlotAlarmBit(SlotAlarm::Input);
    lost.SilenceDetection = false;
    lost.Folder = folder + "/relay";
    host.AddSlot(lost);
    WebSlotStatus broken = studio;
    broken.Name = "Archive";
    broken.State = SlotState::EncoderError;
    broken.Recording = false;
    broken.FileName.clear();
    broken.EncoderError = "The encoder ended with exit code 1: lame: unsupported option";
    broken.Alarms = SlotAlarmBit(SlotAlarm::Encoder);
    broken.SilenceDetection = false;
    broken.Folder = folder + "/archive";
    host.AddSlot(broken);
    WebSlotStatus unused;
    unused.Name = "Spare";
    unused.InputText = "Disabled";
    unused.State = SlotState::Disabled;
    unused.LastSoundTick = unused.LastTitleTick = MsClock();
    unused.Folder = folder + "/spare";
    host.AddSlot(unused);

    // Two recordings of today, at 10:00 and 11:00.
    DateTimeParts today = DecodeDateTime(NowDateTime());
    const int lengths[] = {60, 90};
    for (int k = 0; k < 2; k++) {
      DateTimeParts start{today.year, today.month, today.day, 10 + k, 0, 0, 0};
      char name[64];
      std::snprintf(name, sizeof name, "%04d/%02d/%02d/%04d-%02d-%02d-%02d-00-00.mp3", start.year,
                    start.month, start.day, start.year, start.month, start.day, start.hour);
      std::filesystem::create_directories(std::filesystem::path(studio.Folder + "/" + name).parent_path());
      MakeMp3(studio.Folder + "/" + name, lengths[k], 440.0 * (k + 1));
      host.AddRecording(0, FormatTimestamp(EncodeDateTime(start)), lengths[k], name);
    }

    HTTPServer server(host);
    WebServerLimits limits;
    limits.loopback_only = true;
    server.SetLimits(limits);
    WebAccessSettings access;
    access.admin_user = "admin";
    access.admin_hash = PasswordHash("adminpw");
    access.read_only_user = "reader";
    access.read_only_hash = PasswordHash("readpw");
    server.Start(port, access);
    std::printf("PORT %d\n", server.Port());
    std::fflush(stdout);

    while (!stop_requested) {
      pollfd p{0, POLLIN, 0};
      int rc = poll(&p, 1, 200);
      if (rc > 0) {
        char buf[256];
        if (read(0, buf, sizeof buf) <= 0) break;  // standard input closed: the test has ended
      }
    }
    server.Stop();
    return 0;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "web_test_host: %s\n", e.what());
    return 1;
  }
}
