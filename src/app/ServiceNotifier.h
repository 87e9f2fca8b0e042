#pragma once
#include <cstdint>
#include <string>

// Tells the service manager how the program is doing, through sd_notify: READY once the
// first timer tick has run, the status line whenever it changes, the watchdog's keep-alive
// from ticks that ran, and STOPPING when the orderly shutdown begins. Without NOTIFY_SOCKET
// in the environment (not started as a notify service) every call does nothing. Main
// thread only.
class ServiceNotifier {
 public:
  // Reads NOTIFY_SOCKET and the watchdog's interval (WATCHDOG_USEC, WATCHDOG_PID) once.
  ServiceNotifier();

  // A service manager listens.
  bool Enabled() const noexcept { return enabled; }
  // How often a keep-alive is sent: a quarter of the watchdog's interval, so that a late
  // tick or two never lets it expire; 0 when no watchdog runs.
  uint64_t KeepAliveMs() const noexcept { return keep_alive_ms; }

  // After a timer tick that ran to its end (now_ms from MsClock): READY=1 at the first
  // call, STATUS=status when it differs from the last one sent, WATCHDOG=1 when the last
  // keep-alive is KeepAliveMs old. A main thread that hangs runs no tick and so sends no
  // keep-alive: the service manager then restarts the program. Nothing after Stopping.
  void TickDone(const std::string &status, uint64_t now_ms);
  // The orderly shutdown begins: STOPPING=1 with status. Only the first call sends.
  void Stopping(const std::string &status);

 private:
  void Send(const std::string &message) noexcept;

  bool enabled = false;
  uint64_t keep_alive_ms = 0;
  bool ready = false;
  bool stopping = false;
  bool send_failed = false;  // reported once
  bool kept_alive = false;
  uint64_t last_keep_alive_ms = 0;
  std::string last_status;
};
