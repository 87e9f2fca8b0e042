/*
 * Starts a private Xvfb server on the first display number in a fixed range that has neither a
 * lock file nor a socket, and points this process's DISPLAY at it. The trayer and xdotool
 * processes it spawns get that same display name, and their logs go into the object's own
 * temporary folder, whose tail is put into the exceptions. The destructor ends the tray host
 * before the server.
 */
#include "XDisplay.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

// 60 numbers are tried, 140 to 199; a number in use by another test's server is skipped.
constexpr int FIRST_DISPLAY = 140;
constexpr int LAST_DISPLAY = 199;

bool Exists(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

XDisplay::XDisplay(int width, int height) {
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // The loop ends at the first server kept, because `server` is then set.
  for (int n = FIRST_DISPLAY; n <= LAST_DISPLAY && !server; n++) {
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    if (Exists("/tmp/.X" + std::to_string(n) + "-lock") || Exists(socket)) continue;
    auto candidate = std::make_unique<SpawnedProcess>(
        std::vector<std::string>{"Xvfb", ":" + std::to_string(n), "-screen", "0", screen, "-nolisten", "tcp"},
        EnvironmentList{}, dir / "xvfb.log");
    // Another test's server may have taken the number in the meantime: Xvfb then ends.
    for (int i = 0; i < 100 && candidate->Running() && !Exists(socket); i++)
      std::this_thread::sleep_for(50ms);
    // Both checks are needed: the wait loop (at most 100 × 50 ms, 5 s) also ends when the process
    // dies or when time runs out without a socket.
    if (candidate->Running() && Exists(socket)) {
      server = std::move(candidate);
      name = ":" + std::to_string(n);
    }
  }
  if (!server) throw std::runtime_error("no Xvfb could start: " + LogTail(dir / "xvfb.log"));
  setenv("DISPLAY", name.c_str(), 1);
  // Only DISPLAY is left for clients started from this process.
  unsetenv("WAYLAND_DISPLAY");
}

XDisplay::~XDisplay() {
  // The tray host is an X client of the server, so it is ended first.
  tray_host.reset();
  server.reset();
}

void XDisplay::StartTrayHost() {
  tray_host = std::make_unique<SpawnedProcess>(
      std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                               "--width", "120", "--heighttype", "pixel", "--height", "32", "--SetDockType",
                               "true"},
      EnvironmentList{{"DISPLAY", name}}, dir / "trayer.log");
  // The tests wait for the tray itself (bounded); a trayer that could not start is told here.
  if (!tray_host->Running()) throw std::runtime_error("trayer ended: " + LogTail(dir / "trayer.log"));
}

void XDisplay::StopTrayHost() { tray_host.reset(); }

void XDisplay::Click(int x, int y) const {
  SpawnedProcess click({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"},
                       {{"DISPLAY", name}}, "");
  // `WaitFor` returning false means xdotool did not end within 5 s; a nonzero status is a failed
  // click.
  if (!click.WaitFor(5000ms) || click.Status() != 0) throw std::runtime_error("xdotool click failed");
}
