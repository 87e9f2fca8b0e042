#include "app/ServiceNotifier.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The protocol is one assignment a line: a line break inside an error text would end the
// status early and could pass for an assignment of its own.
std::string OneLine(const std::string &text) {
  std::string line = text;
  for (char &c : line)
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  return line;
}

}  // namespace

ServiceNotifier::ServiceNotifier() {
  const char *socket = std::getenv("NOTIFY_SOCKET");
  enabled = socket && *socket;
  if (!enabled) return;
  uint64_t usec = 0;
  // Positive only when the watchdog is meant for this process (WATCHDOG_PID, when set).
  // An interval below 4 ms gets a keep-alive at every tick.
  if (sd_watchdog_enabled(0, &usec) > 0) keep_alive_ms = std::max<uint64_t>(usec / 4000, 1);
}

void ServiceNotifier::TickDone(const std::string &status, uint64_t now_ms) {
  if (!enabled || stopping) return;
  std::string message;
  if (!ready) {
    ready = true;
    message += "READY=1\n";
  }
  // READY carries the first status with it.
  if (status != last_status || !message.empty()) {
    last_status = status;
    message += "STATUS=" + OneLine(status) + "\n";
  }
  if (keep_alive_ms > 0 && (!kept_alive || now_ms - last_keep_alive_ms >= keep_alive_ms)) {
    kept_alive = true;
    last_keep_alive_ms = now_ms;
    message += "WATCHDOG=1\n";
  }
  if (!message.empty()) Send(message);
}

void ServiceNotifier::Stopping(const std::string &status) {
  if (!enabled || stopping) return;
  stopping = true;
  Send("STOPPING=1\nSTATUS=" + OneLine(status) + "\n");
}

void ServiceNotifier::Send(const std::string &message) noexcept {
  int r = sd_notify(0, message.c_str());
  // A lost notification must not stop the recorder; it is said once, in the journal.
  if (r < 0 && !send_failed) {
    send_failed = true;
    std::fprintf(stderr, "sd_notify: %s\n", std::strerror(-r));
  }
}
