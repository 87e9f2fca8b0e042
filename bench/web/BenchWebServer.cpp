// bench_web_server: the real HTTPServer over a test host with four recording slots, for the
// load benchmark (run_bench.sh). Slot 0's recording 1 is the file given with --file.
//
//   bench_web_server --folder DIR [--file NAME] [--port N] [--threads N]
//
// Anonymous requests have Admin rights here, so load tools need no credentials. Prints
// "PORT <n>" once listening; ends on SIGTERM/SIGINT.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "FakeHost.h"
#include "base/DateTime.h"
#include "base/MsClock.h"
#include "web/HTTPServer.h"

namespace {
volatile sig_atomic_t stop_requested = 0;
void OnSignal(int) { stop_requested = 1; }
}  // namespace

int main(int argc, char **argv) {
  std::string folder, file;
  int port = 0;
  unsigned threads = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--folder") == 0) folder = argv[i + 1];
    if (std::strcmp(argv[i], "--file") == 0) file = argv[i + 1];
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--threads") == 0) threads = static_cast<unsigned>(std::atoi(argv[i + 1]));
  }
  if (folder.empty()) {
    std::fprintf(stderr, "usage: bench_web_server --folder DIR [--file NAME] [--port N]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  try {
    FakeHost host;
    for (int i = 0; i < 4; i++) {
      WebSlotStatus s;
      s.Name = "Slot " + std::to_string(i + 1);
      s.Source = "Line " + std::to_string(i + 1);
      s.Recording = true;
      s.LastSoundTick = s.LastTitleTick = MsClock();
      s.Folder = folder + "/slot" + std::to_string(i);
      host.AddSlot(s);
    }
    if (!file.empty()) host.AddRecording(0, FormatTimestamp(NowDateTime()), 3600, file);
    HTTPServer server(host);
    WebServerLimits limits;
    limits.loopback_only = true;
    limits.threads = threads;
    server.SetLimits(limits);
    WebAccessSettings access;
    access.anonymous_access = TWebAccess::Admin;
    server.Start(port, access);
    std::printf("PORT %d\n", server.Port());
    std::fflush(stdout);
    while (!stop_requested) pause();
    server.Stop();
    return 0;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "bench_web_server: %s\n", e.what());
    return 1;
  }
}
