/*
 * Runs a private pulseaudio daemon for tests and plays tones into it. The constructor prepares
 * runtime and config folders and a client.conf under a TempDir. Launch then spawns pulseaudio with
 * null sinks and a Unix socket loaded from the command line, polls the socket until it accepts,
 * and checks every sink through pactl. Pactl, LoadModule and the source helpers run pactl against
 * that socket with the Environment() variables. PulseTone spawns pacat with a stdin pipe and feeds
 * it a sine from its own thread, until destruction stops the thread and the player.
 */
#include "PulseServer.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <thread>

namespace {

// Bounds the wait in Launch for the socket to accept a connection; passing it throws with the log
// tail.
constexpr auto READY_TIMEOUT = std::chrono::seconds(15);

// True when a Unix stream socket at path accepts a connection; the descriptor is closed at once,
// so this only probes readiness. The path is cut to fit sun_path, which the constructor has
// already checked.
bool CanConnect(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

}  // namespace

PulseServer::PulseServer(int _sink_count, int _sink_rate) : sink_count(_sink_count), sink_rate(_sink_rate) {
  std::string runtime = dir / "runtime";
  mkdir(runtime.c_str(), 0700);
  mkdir((dir / "config").c_str(), 0700);
  socket_path = runtime + "/native";
  log_path = dir / "pulseaudio.log";
  // The check uses >= because sun_path also needs room for the terminating NUL; on Linux sun_path
  // is 108 bytes, so 107 characters is the longest path that passes.
  if (socket_path.size() >= sizeof(sockaddr_un::sun_path))
    throw std::runtime_error("PulseServer: socket path too long: " + socket_path);
  // Clients pointed at this file through PULSE_CLIENTCONFIG will not start a server of their own
  // while this one is down.
  WriteFileText(dir / "client.conf", "autospawn = no\n");

  Launch();
}

void PulseServer::Launch() {
  std::string runtime = dir / "runtime";
  // -n skips the default startup script, so the only modules are the --load lines added below.
  // exit-idle-time=-1 keeps the server up with no clients, and stderr logging ends up in log_path
  // through SpawnedProcess.
  std::vector<std::string> argv = {"pulseaudio",         "-n",
                                   "--daemonize=no",     "--exit-idle-time=-1",
                                   "--disallow-exit=no", "--use-pid-file=no",
                                   "--realtime=no",      "--high-priority=no",
                                   "--log-target=stderr"};
  // The sinks are loaded before the socket exists, so a client that can connect sees them.
  for (int i = 0; i < sink_count; ++i)
    argv.push_back("--load=module-null-sink sink_name=" + SinkName(i) + " rate=" + std::to_string(sink_rate) +
                   " sink_properties='device.description=\"" + SinkDescription(i) + "\"'");
  // Loaded after the sinks; auth-anonymous=1 lets clients connect without a cookie.
  argv.push_back("--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket_path);
  // These override the same names inherited from this process, keeping the daemon's state, config
  // and runtime files inside the temporary folder.
  EnvironmentList env = {{"HOME", dir.Path()},
                         {"XDG_RUNTIME_DIR", runtime},
                         {"XDG_CONFIG_HOME", dir / "config"},
                         {"PULSE_RUNTIME_PATH", runtime + "/pulse"},
                         {"PULSE_STATE_PATH", dir / "state"},
                         {"DISPLAY", ""},
                         {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
  server = std::make_unique<SpawnedProcess>(argv, env, log_path);

  auto deadline = std::chrono::steady_clock::now() + READY_TIMEOUT;
  // Polls every 20 ms; Running() also reaps a daemon that has exited, which is then reported at
  // once instead of after the 15 s.
  while (!CanConnect(socket_path)) {
    if (!server->Running())
      throw std::runtime_error("PulseServer: pulseaudio ended at start:\n" + LogTail(log_path));
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("PulseServer: pulseaudio did not come up:\n" + LogTail(log_path));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // pulseaudio goes on without a module that fails to load; the sinks must be there.
  std::string sinks = Pactl({"list", "short", "sinks"});
  for (int i = 0; i < sink_count; ++i)
    if (sinks.find(SinkName(i)) == std::string::npos)
      throw std::runtime_error("PulseServer: sink " + SinkName(i) + " missing:\n" + LogTail(log_path));
}

// Reuses socket_path and the same folder, so clients set up through Environment() reach the new
// server unchanged.
void PulseServer::Restart() {
  if (server) server->Terminate();
  server.reset();
  Launch();
}

// Stops the daemon before the TempDir member removes the folder it runs in.
PulseServer::~PulseServer() { server.reset(); }

std::string PulseServer::SinkName(int i) const { return "tessaret_null" + std::to_string(i); }
std::string PulseServer::SinkDescription(int i) const { return "Tessaret Null " + std::to_string(i); }
// A monitor source is named after its sink, e.g. tessaret_null0.monitor.
std::string PulseServer::MonitorSource(int i) const { return SinkName(i) + ".monitor"; }
std::string PulseServer::MonitorDescription(int i) const { return "Monitor of " + SinkDescription(i); }

EnvironmentList PulseServer::Environment() const {
  return {{"PULSE_SERVER", "unix:" + socket_path},
          {"PULSE_COOKIE", dir / "cookie"},
          {"PULSE_CLIENTCONFIG", dir / "client.conf"}};
}

std::string PulseServer::Pactl(const std::vector<std::string> &args) const {
  std::vector<std::string> argv = {"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Every call writes to the same pactl.out, so Pactl calls must not overlap.
  std::string out = dir / "pactl.out";
  // Removed first because SpawnedProcess opens its log in append mode; otherwise an earlier call's
  // output would be returned as well.
  unlink(out.c_str());
  SpawnedProcess pactl(argv, Environment(), out);
  // A hung pactl is terminated by the SpawnedProcess destructor while the exception unwinds.
  if (!pactl.WaitFor(std::chrono::seconds(10))) throw std::runtime_error("PulseServer: pactl hangs");
  // Status() is valid here because WaitFor returns true only after Running() has reaped the child.
  if (!WIFEXITED(pactl.Status()) || WEXITSTATUS(pactl.Status()) != 0)
    throw std::runtime_error("PulseServer: pactl failed: " + ReadFileText(out));
  return ReadFileText(out);
}

std::string PulseServer::LoadModule(const std::string &module, const std::vector<std::string> &args) const {
  std::vector<std::string> argv = {"load-module", module};
  argv.insert(argv.end(), args.begin(), args.end());
  // pactl load-module prints the new module's index and a newline; trailing newlines and spaces
  // are trimmed, so "23\n" becomes "23".
  std::string index = Pactl(argv);
  while (!index.empty() && (index.back() == '\n' || index.back() == ' ')) index.pop_back();
  return index;
}

std::string PulseServer::AddSineSource(const std::string &name, int rate, int frequency) const {
  return LoadModule("module-sine-source", {"source_name=" + name, "rate=" + std::to_string(rate),
                                           "frequency=" + std::to_string(frequency)});
}

// master_channel_map=mono,mono takes the master's one channel twice, and channel_map labels the
// two copies front-left and front-right.
std::string PulseServer::AddStereoRemap(const std::string &name, const std::string &master) const {
  return LoadModule("module-remap-source",
                    {"source_name=" + name, "master=" + master, "channels=2", "master_channel_map=mono,mono",
                     "channel_map=front-left,front-right"});
}

std::unique_ptr<PulseTone> PulseServer::PlayTone(const std::string &sink, double frequency,
                                                 double amplitude) const {
  // All tones share pacat.log, which is appended to, not truncated.
  return std::make_unique<PulseTone>(Environment(), sink, frequency, amplitude, dir / "pacat.log");
}

void PulseServer::Kill() noexcept {
  // Leaves server set, so Running() reports false once it has reaped the daemon, and Restart can
  // launch anew.
  if (server) server->Kill();
}

namespace {
// Used both for pacat's --rate and for Write's phase step, so the two always agree.
constexpr int TONE_RATE = 48000;
constexpr int TONE_BLOCK = 480;  // 10 ms per write; the pipe's fullness paces the writer
}  // namespace

PulseTone::PulseTone(const EnvironmentList &env, const std::string &sink, double _frequency,
                     double _amplitude, const std::string &log_file)
    : frequency(_frequency), amplitude(_amplitude) {
  // A write into the pipe of a pacat that has ended must fail with EPIPE, not end the test.
  std::signal(SIGPIPE, SIG_IGN);
  // float32le stereo at TONE_RATE matches the interleaved float blocks Write produces; the last
  // argument opens a pipe on pacat's stdin.
  player = std::make_unique<SpawnedProcess>(
      std::vector<std::string>{"pacat", "--playback", "--device=" + sink, "--format=float32le",
                               "--rate=" + std::to_string(TONE_RATE), "--channels=2", "--latency-msec=500",
                               "--client-name=tessaret-test-tone", "--stream-name=tone"},
      env, log_file, true);
  // Started only after player exists, since Write reads player->StdinFd().
  writer = std::thread([this] { Write(); });
}

PulseTone::~PulseTone() {
  // Set first so Write leaves its loops at the next check instead of producing another block.
  stopping = true;
  // Closing the pipe ends a write that blocks on a full pipe (EPIPE once pacat is gone).
  player->Terminate(std::chrono::milliseconds(1000));
  // The join comes after Terminate because a writer blocked on a full pipe only returns once pacat
  // is gone.
  writer.join();
  // Closed after join, so the descriptor is not closed under a write still in progress.
  player->CloseStdin();
}

void PulseTone::Write() noexcept {
  // 480 stereo frames: 960 floats, 3840 bytes, 10 ms at 48000 Hz.
  std::vector<float> block(TONE_BLOCK * 2);
  double phase = 0;
  // Radians per frame: 1000 Hz gives 2π·1000/48000 ≈ 0.131, so one cycle takes 48 frames.
  const double step = 2 * std::numbers::pi * frequency / TONE_RATE;
  while (!stopping) {
    for (int i = 0; i < TONE_BLOCK; ++i) {
      float v = static_cast<float>(amplitude * std::sin(phase));
      // Wrapping into [0, 2π) keeps the phase small, so sin keeps its precision over a long run.
      phase = std::fmod(phase + step, 2 * std::numbers::pi);
      // Left and right get the same sample, interleaved.
      block[2 * i] = v;
      block[2 * i + 1] = v;
    }
    const char *p = reinterpret_cast<const char *>(block.data());
    size_t left = block.size() * sizeof(float);
    // write may take only part of the block, so writing resumes at p until every byte is taken or
    // stopping is set.
    while (left > 0 && !stopping) {
      ssize_t n = write(player->StdinFd(), p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Any other error, such as EPIPE after pacat has ended, ends the thread quietly.
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
}
