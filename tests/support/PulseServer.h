#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SpawnedProcess.h"
#include "TempDir.h"

class PulseTone;

// A private PulseAudio server for one test program: started in the constructor in its own
// temporary folder (its own HOME, XDG_RUNTIME_DIR and socket, anonymous access), with
// `sink_count` null sinks. A tone played into a sink is captured from the sink's monitor
// source. The constructor waits (bounded) until clients can connect and throws when the
// server does not come up; destruction stops it and removes the folder.
//
//   PulseServer pulse;
//   ApplyEnvironment(pulse.Environment());      // before the code under test connects
//   auto tone = pulse.PlayTone(pulse.SinkName(), 1000, 0.5);
//   ... record from pulse.MonitorSource() ...
class PulseServer {
 public:
  explicit PulseServer(int sink_count = 1, int sink_rate = 48000);
  ~PulseServer();
  PulseServer(const PulseServer &) = delete;
  PulseServer &operator=(const PulseServer &) = delete;

  // The null sinks: names "tessaret_null<i>", descriptions "Tessaret Null <i>".
  std::string SinkName(int i = 0) const;
  std::string SinkDescription(int i = 0) const;
  // The monitor source of a sink ("<sink>.monitor", description "Monitor of <description>").
  std::string MonitorSource(int i = 0) const;
  std::string MonitorDescription(int i = 0) const;
  int SinkCount() const noexcept { return sink_count; }

  // What a client needs to reach this server and nothing else: PULSE_SERVER, PULSE_COOKIE,
  // PULSE_CLIENTCONFIG (autospawn off).
  EnvironmentList Environment() const;
  // The server's socket path.
  const std::string &Socket() const noexcept { return socket_path; }

  // Plays a continuous sine tone of `frequency` Hz and peak `amplitude` (1.0 = full scale) on
  // both channels into a sink until the returned object ends. Throws when pacat cannot start.
  std::unique_ptr<PulseTone> PlayTone(const std::string &sink, double frequency, double amplitude) const;

  // Runs pactl with the server's environment and returns its output; throws when it fails.
  std::string Pactl(const std::vector<std::string> &args) const;
  // Loads a module (pactl load-module) and returns its index; throws when it fails.
  std::string LoadModule(const std::string &module, const std::vector<std::string> &args) const;

  // A source with a clock of its own that delivers in large blocks: module-sine-source, mono
  // float32, a sine of `frequency` Hz at about half scale. It has a fixed latency of 2 s and
  // posts 2 s at once, ahead of its clock. Returns the module index.
  std::string AddSineSource(const std::string &name, int rate, int frequency) const;
  // A 2-channel module-remap-source of mono source `master` (both channels carry it).
  std::string AddStereoRemap(const std::string &name, const std::string &master) const;
  // A folder of the server's own, for FIFOs and the like.
  std::string Folder() const { return dir.Path(); }

  // Starts the server again with the same sinks and socket (after Kill(), or to replace a
  // running one), waiting as the constructor does. Throws when it does not come up.
  void Restart();
  // Ends the server at once (SIGKILL), as a crashed or killed sound server would end.
  void Kill() noexcept;
  bool Running() noexcept { return server && server->Running(); }
  pid_t Pid() const noexcept { return server ? server->Pid() : -1; }
  const std::string &LogFile() const noexcept { return log_path; }

 private:
  void Launch();
  TempDir dir;
  int sink_count;
  int sink_rate;
  std::string socket_path;
  std::string log_path;
  std::unique_ptr<SpawnedProcess> server;
};

// A tone that pacat plays into a PulseAudio sink while the object lives; a thread writes the
// samples into pacat's standard input.
class PulseTone {
 public:
  PulseTone(const EnvironmentList &env, const std::string &sink, double frequency, double amplitude,
            const std::string &log_file);
  ~PulseTone();
  PulseTone(const PulseTone &) = delete;
  PulseTone &operator=(const PulseTone &) = delete;

 private:
  void Write() noexcept;
  double frequency;
  double amplitude;
  std::atomic<bool> stopping{false};
  std::unique_ptr<SpawnedProcess> player;
  std::thread writer;
};
