// bench_clip: how fast the real server makes a clip. Two recordings of an hour each (made
// once by the slot's encoder program from program-like audio, kept in the folder for later
// runs) lie back to back at 10:00 and 11:00; the benchmark asks for the hour from 10:30 to
// 11:30, across the cut, and for half an hour inside one file, over a loopback socket, and
// reports the time to the first byte of audio, the whole time and the speed against real time.
// The processor time that the clip took (this process and the encoder programs it ran) is
// reported too: on a machine that others load, it shows what the clip itself costs.
//
//   bench_clip --folder DIR [--format mp3|mp2|ogg] [--runs N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "FakeHost.h"
#include "web/HTTPServer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int RATE = 44100;

// An hour of stereo audio that keeps an encoder busy as programme material does: chords that
// change every few seconds, with a little noise.
void MakeRecording(const std::string &path, const std::string &format, int hour) {
  if (std::filesystem::exists(path)) return;
  // The slot's command lines, as the recorder runs them.
  std::string command = format == "mp3"   ? "lame --flush -m s -r -s 44100 -b 128 - '" + path + "'"
                        : format == "mp2" ? "twolame -m s -r -s 44100 -b 128 - '" + path + "'"
                                          : "oggenc -r -R 44100 -b 128 -m 16 -o '" + path + "' -";
  command += " 2>/dev/null";
  std::printf("making %s ...\n", path.c_str());
  std::fflush(stdout);
  FILE *p = popen(command.c_str(), "w");
  if (!p) throw std::runtime_error("cannot start the encoder");
  std::vector<int16_t> block(2 * RATE);
  uint32_t seed = 7u + static_cast<uint32_t>(hour);
  for (int s = 0; s < 3600; s++) {
    double root = 110.0 * std::pow(2.0, ((s / 4 + hour) % 12) / 12.0);
    for (int i = 0; i < RATE; i++) {
      double t = static_cast<double>(hour) * 3600 + s + static_cast<double>(i) / RATE;
      double v = 0.25 * std::sin(2 * std::numbers::pi * root * t) +
                 0.15 * std::sin(2 * std::numbers::pi * root * 1.5 * t) +
                 0.1 * std::sin(2 * std::numbers::pi * root * 2.52 * t);
      for (int c = 0; c < 2; c++) {
        seed = seed * 1664525u + 1013904223u;
        block[static_cast<size_t>(i) * 2 + c] =
            static_cast<int16_t>(std::lrint((v + 0.05 * ((seed >> 8) / 16777216.0 - 0.5)) * 32767));
      }
    }
    fwrite(block.data(), 2, block.size(), p);
  }
  if (pclose(p) != 0) throw std::runtime_error("the encoder failed for " + path);
}

struct Timing {
  double first = 0, total = 0, cpu = 0;
  size_t bytes = 0;
};

// Processor seconds, user and system, of this process and of its children that have ended.
double CpuSeconds() {
  double sum = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    getrusage(who, &u);
    sum += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return sum;
}

// One GET over a fresh loopback connection: the time to the first byte after the headers,
// the whole time and the body's bytes (chunk framing included).
Timing Fetch(int port, const std::string &target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
    throw std::runtime_error("cannot connect");
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
  auto start = Clock::now();
  const double cpu_start = CpuSeconds();
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    throw std::runtime_error("cannot send");
  Timing t;
  std::string head;
  bool in_body = false;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    if (!in_body) {
      head.append(buffer.data(), static_cast<size_t>(n));
      size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (head.compare(0, 12, "HTTP/1.1 200") != 0)
        throw std::runtime_error(head.substr(0, head.find("\r\n")));
      in_body = true;
      t.bytes = head.size() - end - 4;
      if (t.bytes > 0) t.first = std::chrono::duration<double>(Clock::now() - start).count();
      continue;
    }
    if (t.bytes == 0) t.first = std::chrono::duration<double>(Clock::now() - start).count();
    t.bytes += static_cast<size_t>(n);
  }
  t.total = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  // The server reaps the encoder program just after the last chunk.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  t.cpu = CpuSeconds() - cpu_start;
  return t;
}

}  // namespace

int main(int argc, char **argv) {
  std::string folder, format = "mp3";
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--folder") == 0) folder = argv[i + 1];
    if (std::strcmp(argv[i], "--format") == 0) format = argv[i + 1];
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  if (folder.empty() || (format != "mp3" && format != "mp2" && format != "ogg")) {
    std::fprintf(stderr, "usage: bench_clip --folder DIR [--format mp3|mp2|ogg] [--runs N]\n");
    return 2;
  }
  try {
    const std::string slot_folder = folder + "/" + format;
    std::filesystem::create_directories(slot_folder);
    std::filesystem::remove(slot_folder + "/Tessaret.db");
    FakeHost host;
    WebSlotStatus slot;
    slot.Name = "Bench";
    slot.Folder = slot_folder;
    slot.Format = format;
    host.AddSlot(slot);
    for (int hour = 0; hour < 2; hour++) {
      const std::string name = "hour" + std::to_string(hour) + "." + format;
      MakeRecording(slot_folder + "/" + name, format, hour);
      host.AddRecording(0, "2024-01-31 1" + std::to_string(hour) + ":00:00", 3600, name);
    }
    HTTPServer server(host);
    WebServerLimits limits;
    limits.loopback_only = true;
    server.SetLimits(limits);
    WebAccessSettings access;
    access.anonymous_access = TWebAccess::ReadOnly;
    server.Start(0, access);

    struct Case {
      const char *what;
      std::string target;
      double seconds;
    } cases[] = {
        {"1 h across the cut", "/ws/slot/0/clip?from=2024-01-31T10:30:00&to=2024-01-31T11:30:00", 3600},
        {"30 min in one file", "/ws/slot/0/clip?from=2024-01-31T10:10:00&to=2024-01-31T10:40:00", 1800},
    };
    std::printf("%s clips over loopback, %d runs each (min / median / max)\n", format.c_str(), runs);
    for (const Case &c : cases) {
      std::vector<Timing> timings;
      for (int r = 0; r < runs; r++) timings.push_back(Fetch(server.Port(), c.target));
      auto stat = [&](auto member) {
        std::vector<double> v;
        for (const Timing &t : timings) v.push_back(member(t));
        std::sort(v.begin(), v.end());
        return std::vector<double>{v.front(), v[v.size() / 2], v.back()};
      };
      auto first = stat([](const Timing &t) { return t.first * 1000; });
      auto total = stat([](const Timing &t) { return t.total; });
      auto cpu = stat([](const Timing &t) { return t.cpu; });
      std::printf(
          "  %-20s first byte %.0f / %.0f / %.0f ms, whole %.2f / %.2f / %.2f s, %.0fx real time (median), "
          "processor %.2f s (%.0fx real time), %zu bytes\n",
          c.what, first[0], first[1], first[2], total[0], total[1], total[2], c.seconds / total[1], cpu[1],
          c.seconds / std::max(cpu[1], 1e-3), timings.front().bytes);
    }
    server.Stop();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "bench_clip: %s\n", e.what());
    return 1;
  }
  return 0;
}
