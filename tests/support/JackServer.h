#pragma once
#include <memory>
#include <string>
#include <vector>

#include "SpawnedProcess.h"
#include "TempDir.h"

class JackTone;

// A private JACK server for one test program: `jackd -n <name> --no-realtime -d dummy` with
// `capture_ports` capture ports (system:capture_1 ...) that deliver silence, started in the
// constructor under a name no running server uses ("tessaret-test<n>", n from 0 to 6) and that no
// other test program is taking (a lock file per name, held while the object lives). The constructor waits
// (bounded) until the server takes clients and throws when it does not come up; destruction stops it and
// removes what it left in JACK's socket folder.
//
// The test process itself holds no JACK client: libjack (jackd2) keeps one server per process,
// so the code under test must be the only JACK user in the test program. Tones, connections
// and port lists go through JACK's command-line clients.
//
//   JackServer jack{5};
//   ApplyEnvironment(jack.Environment());
//   auto tone = jack.PlayTone();
//   jack.Connect(tone->LeftPort(), "Tessaret:in_1");
class JackServer {
 public:
  explicit JackServer(int capture_ports = 5, int rate = 48000, int period = 1024);
  ~JackServer();
  JackServer(const JackServer &) = delete;
  JackServer &operator=(const JackServer &) = delete;

  // The server's name; never "Tessaret", whose client would remove the server's socket.
  const std::string &Name() const noexcept { return name; }
  int Rate() const noexcept { return rate; }
  int CapturePorts() const noexcept { return capture_ports; }

  // What a client needs: JACK_DEFAULT_SERVER (this server) and JACK_NO_START_SERVER.
  EnvironmentList Environment() const;

  // Starts jack_simple_client, a client named "tessaret-tone" with two output ports that play
  // sines of amplitude 0.2: output1 at Rate()/200 Hz, output2 at 3 * Rate()/200 Hz. Waits
  // (bounded) until its ports exist. Throws on failure.
  std::unique_ptr<JackTone> PlayTone();

  // Connects two ports (jack_connect); throws when JACK refuses.
  void Connect(const std::string &from, const std::string &to) const;
  // Every port of the server, in JACK's order (jack_lsp); throws when the server cannot be asked.
  std::vector<std::string> Ports() const;
  // The ports connected to `port` (jack_lsp -c).
  std::vector<std::string> Connections(const std::string &port) const;
  // Waits at most `timeout_ms` until `port` exists (or, with `present` false, until it is gone).
  bool WaitForPort(const std::string &port, bool present = true, int timeout_ms = 5000) const;

  // Starts the server again under the same name and settings (after Kill(), or to replace a
  // running one), waiting as the constructor does. Throws when it does not come up.
  void Restart();
  // Ends the server at once (SIGKILL), as a crashed server would end.
  void Kill() noexcept;
  bool Running() noexcept { return server && server->Running(); }
  const std::string &LogFile() const noexcept { return log_path; }

 private:
  void Launch();
  static bool InUse(const std::string &server);
  std::string Run(const std::vector<std::string> &argv) const;
  TempDir dir;
  std::string name;
  int capture_ports;
  int rate;
  int period;
  std::string log_path;
  bool killed = false;
  int name_lock = -1;  // the name's lock file, locked while this object lives
  std::unique_ptr<SpawnedProcess> server;
};

// The tone client of JackServer::PlayTone; ends the client when the object ends.
class JackTone {
 public:
  JackTone(const EnvironmentList &env, const std::string &log_file);
  std::string LeftPort() const { return "tessaret-tone:output1"; }
  std::string RightPort() const { return "tessaret-tone:output2"; }
  static constexpr double AMPLITUDE = 0.2;

 private:
  SpawnedProcess process;
};
