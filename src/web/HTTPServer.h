#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "web/WebHandler.h"

// The server's port before its first start.
constexpr int DEFAULT_WEB_PORT = 5252;

// Transport limits. The defaults suit the program; tests shorten the timeouts.
struct WebServerLimits {
  // A connection that sends no complete request within this time (idle keep-alive, or a
  // client trickling bytes) is closed; a download that makes no progress for this long too.
  std::chrono::milliseconds request_timeout{30000};
  size_t max_header_bytes = 64 * 1024;  // larger headers: 431 and close
  size_t max_body_bytes = 1024 * 1024;  // larger bodies: 413 and close
  size_t max_connections = 1000;        // further connections are closed at once
  unsigned threads = 0;                 // connection threads; 0: at least 4, one per core
  bool loopback_only = false;           // listen on 127.0.0.1 and ::1 only (tests)
};

class HttpServerCore;

// The embedded HTTP/1.1 server (Boost.Beast). Used from the main thread:
//
//   HTTPServer server{host};
//   try { server.Start(port, access); log("Web server started"); }
//   catch (const std::exception &e) { show("Error starting web server: %s", e.what()); }
//   ...
//   server.Stop(); log("Web server stopped");
//
// The window keeps the port rule itself: a port text that is not a number starts on Port(),
// the port used last (DEFAULT_WEB_PORT before any start). Start(), Stop() and the destructor
// must not be called from a request handler.
class HTTPServer {
 public:
  explicit HTTPServer(WebHost &_host);
  // Stops the server.
  ~HTTPServer();
  HTTPServer(const HTTPServer &) = delete;
  HTTPServer &operator=(const HTTPServer &) = delete;

  // Listens on port on every local IPv4 address and, where the system has IPv6, on every
  // IPv6 address (port 0: a free port the system chooses, see Port()). Access settings are
  // copied and hold until the next start. Does nothing while active. Throws
  // std::runtime_error with the failure's message (port in use, invalid port); the server
  // then stays stopped.
  void Start(int port, const WebAccessSettings &access);
  // Stops listening, closes every connection (requests in progress are cut off) and joins
  // the connection threads. Does nothing while stopped.
  void Stop() noexcept;
  bool Active() const noexcept;
  // The port of the last start (the chosen one for port 0); DEFAULT_WEB_PORT before any.
  int Port() const noexcept { return port; }
  // Takes effect at the next start.
  void SetLimits(const WebServerLimits &_limits) { limits = _limits; }

 private:
  WebHost &host;
  WebServerLimits limits;
  int port = DEFAULT_WEB_PORT;
  std::unique_ptr<HttpServerCore> core;
};
