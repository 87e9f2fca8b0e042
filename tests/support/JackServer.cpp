#include "JackServer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

constexpr auto READY_TIMEOUT = std::chrono::seconds(15);
constexpr auto TOOL_TIMEOUT = std::chrono::seconds(10);
constexpr int NAME_POOL = 7;  // jackd2 registers at most 8 servers at once
std::atomic<int> tool_counter{0};

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace

JackServer::JackServer(int _capture_ports, int _rate, int _period)
    : capture_ports(_capture_ports), rate(_rate), period(_period), log_path(dir / "jackd.log") {
  // jackd2 keeps every server it ever registered in a table of 8 (/dev/shm/jack-shm-registry)
  // and frees an entry only when a server stops cleanly or one of the same name starts. A
  // killed server with a name of its own would hold its entry for good, so the fixture takes
  // names from a small fixed pool: the first name that no running server uses.
  // Test programs run side by side: two that looked for a free name at the same moment both
  // took the first one, their two servers fought over its socket, and neither program found
  // its capture ports. A name is taken only with its lock, which ends with the process.
  std::string failures;
  for (int k = 0; k < NAME_POOL; ++k) {
    name = "tessaret-test" + std::to_string(k);
    const std::string lock_path = "/tmp/tessaret-jack-" + name + ".lock";
    int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (fd >= 0) close(fd);
      continue;
    }
    if (InUse(name)) {
      close(fd);
      continue;
    }
    try {
      Launch();
      name_lock = fd;
      return;
    } catch (const std::exception &e) {
      close(fd);
      failures += e.what();
      failures += "\n";
    }
  }
  throw std::runtime_error("JackServer: no server could be started:\n" + failures);
}

bool JackServer::InUse(const std::string &server) {
  std::string path = "/dev/shm/jack_" + server + "_" + std::to_string(getuid()) + "_0";
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  bool answers = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
  close(fd);
  return answers;
}

void JackServer::Launch() {
  killed = false;
  std::vector<std::string> argv = {"jackd", "-n",
                                   name,    "--no-realtime",
                                   "-d",    "dummy",
                                   "-r",    std::to_string(rate),
                                   "-p",    std::to_string(period),
                                   "-C",    std::to_string(capture_ports),
                                   "-P",    "2"};
  EnvironmentList env = {
      {"HOME", dir.Path()}, {"JACK_NO_AUDIO_RESERVATION", "1"}, {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
  server = std::make_unique<SpawnedProcess>(argv, env, log_path);
  auto deadline = std::chrono::steady_clock::now() + READY_TIMEOUT;
  std::string last_capture = "system:capture_" + std::to_string(capture_ports);
  for (;;) {
    if (!server->Running())
      throw std::runtime_error("JackServer: jackd " + name + " ended at start:\n" + LogTail(log_path));
    try {
      for (const auto &port : Ports())
        if (port == last_capture) return;
    } catch (const std::exception &) {
      // Not taking clients yet.
    }
    if (std::chrono::steady_clock::now() > deadline) {
      server.reset();
      throw std::runtime_error("JackServer: jackd " + name + " did not come up:\n" + LogTail(log_path));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void JackServer::Restart() {
  if (server) server->Terminate();
  server.reset();
  Launch();
}

JackServer::~JackServer() {
  server.reset();
  if (killed) {
    // A killed server leaves its socket and semaphores behind; they carry this server's name
    // only.
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/dev/shm", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      std::string file = it->path().filename().string();
      if (file.find("_" + name + "_") != std::string::npos) std::filesystem::remove(it->path(), ec);
    }
  }
  // The name is free for another program only once its server and what it left are gone.
  if (name_lock >= 0) close(name_lock);
}

EnvironmentList JackServer::Environment() const {
  return {{"JACK_DEFAULT_SERVER", name}, {"JACK_NO_START_SERVER", "1"}};
}

std::string JackServer::Run(const std::vector<std::string> &argv) const {
  // A tool that cannot open its client ("cannot connect to JACK") is tried again a few times:
  // while another test program's server starts beside this one, a client of a running server
  // has failed to attach to its shared memory (an ASan round: "Init not done for -1").
  for (int attempt = 0;; attempt++) {
    std::string out = dir / ("tool" + std::to_string(tool_counter++) + ".out");
    SpawnedProcess tool(argv, Environment(), out);
    if (!tool.WaitFor(TOOL_TIMEOUT)) throw std::runtime_error("JackServer: " + argv[0] + " hangs");
    std::string text = ReadFileText(out);
    unlink(out.c_str());
    if (WIFEXITED(tool.Status()) && WEXITSTATUS(tool.Status()) == 0) return text;
    const bool no_client = text.find("cannot connect to JACK") != std::string::npos ||
                           text.find("Cannot open") != std::string::npos;
    if (!no_client || attempt == 4) throw std::runtime_error("JackServer: " + argv[0] + " failed: " + text);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

std::vector<std::string> JackServer::Ports() const {
  std::vector<std::string> ports;
  // jack_lsp reports a missing server on its output and may still end with 0.
  std::string text = Run({"jack_lsp"});
  if (text.find("not running") != std::string::npos)
    throw std::runtime_error("JackServer: server not running");
  for (const auto &line : Lines(text))
    if (line.find("JACK server") == std::string::npos && line.find("Cannot") == std::string::npos)
      ports.push_back(line);
  return ports;
}

std::vector<std::string> JackServer::Connections(const std::string &port) const {
  std::vector<std::string> result;
  bool in_port = false;
  for (const auto &line : Lines(Run({"jack_lsp", "-c"}))) {
    if (line[0] != ' ') {
      in_port = line == port;
    } else if (in_port) {
      result.push_back(line.substr(line.find_first_not_of(' ')));
    }
  }
  return result;
}

bool JackServer::WaitForPort(const std::string &port, bool present, int timeout_ms) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto ports = Ports();
    bool found = std::find(ports.begin(), ports.end(), port) != ports.end();
    if (found == present) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
}

void JackServer::Connect(const std::string &from, const std::string &to) const {
  Run({"jack_connect", from, to});
}

std::unique_ptr<JackTone> JackServer::PlayTone() {
  auto tone = std::make_unique<JackTone>(Environment(), dir / "tone.log");
  if (!WaitForPort(tone->RightPort()))
    throw std::runtime_error("JackServer: the tone client did not come up: " + LogTail(dir / "tone.log"));
  return tone;
}

void JackServer::Kill() noexcept {
  if (server) server->Kill();
  killed = true;
}

JackTone::JackTone(const EnvironmentList &env, const std::string &log_file)
    : process({"jack_simple_client", "tessaret-tone"}, env, log_file) {}
