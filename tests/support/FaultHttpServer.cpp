/*
 * Runs a loopback HTTP test server. The constructor binds a kernel-chosen port and starts a
 * listener thread, which gives each accepted connection its own worker running Serve. Serve reads
 * one request head, records it, asks the handler for a Reply and plays it out. The mutex guards
 * the recorded requests, the open descriptors and the worker list. Every blocking wait polls in 50
 * ms slices, so setting stopping ends all threads.
 */
#include "FaultHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>

namespace {

constexpr int POLL_MS = 50;
constexpr size_t MAX_REQUEST = 16384;

}  // namespace

FaultHttpServer::FaultHttpServer(Handler _handler) : handler(std::move(_handler)) {
  listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  int one = 1;
  setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0 from the zeroed address lets the kernel pick a free port; getsockname then reads it
  // back.
  if (::bind(listen_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      ::listen(listen_fd, 64) != 0 ||
      ::getsockname(listen_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    int error = errno;
    ::close(listen_fd);
    throw std::system_error(error, std::generic_category(), "bind/listen on 127.0.0.1");
  }
  port = ntohs(address.sin_port);
  listener = std::thread([this] { Listen(); });
}

FaultHttpServer::~FaultHttpServer() {
  // Joining the listener first means no worker is added after the list is walked; the shutdowns
  // wake any worker blocked in the kernel.
  stopping = true;
  listener.join();
  {
    std::lock_guard g{mutex};
    for (int fd : open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread &t : workers) t.join();
  ::close(listen_fd);
}

std::string FaultHttpServer::Url(const std::string &target) const {
  return "http://127.0.0.1:" + std::to_string(port) + target;
}

std::vector<std::string> FaultHttpServer::Requests() const {
  std::lock_guard g{mutex};
  return requests;
}

std::string FaultHttpServer::Head(const std::string &status, const std::vector<std::string> &fields) {
  std::string head = "HTTP/1.0 " + status + "\r\n";
  for (const std::string &field : fields) head += field + "\r\n";
  return head + "\r\n";
}

void FaultHttpServer::Listen() noexcept {
  while (!stopping) {
    pollfd p{listen_fd, POLLIN, 0};
    if (::poll(&p, 1, POLL_MS) <= 0) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections++;
    std::lock_guard g{mutex};
    open_fds.push_back(fd);
    workers.emplace_back([this, fd] { Serve(fd); });
  }
}

bool FaultHttpServer::SendAll(int fd, const char *data, size_t size) noexcept {
  while (size > 0) {
    if (stopping) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, POLL_MS) <= 0) continue;
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; bytes_sent
    // counts every byte sent here, head and final chunk included.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    bytes_sent += static_cast<uint64_t>(n);
  }
  return true;
}

void FaultHttpServer::WaitForClose(int fd) noexcept {
  char scratch[512];
  while (!stopping) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, POLL_MS) <= 0) continue;
    if (::recv(fd, scratch, sizeof scratch, 0) <= 0) return;
  }
}

void FaultHttpServer::Serve(int fd) noexcept {
  std::string request;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Reading stops at the blank line, 16384 bytes, end of stream, stop, or after 5 s; whatever
  // arrived is still answered.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < MAX_REQUEST && !stopping &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, POLL_MS) <= 0) continue;
    char buffer[1024];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<size_t>(n));
  }
  std::string target;
  // The target is the text between the first two spaces: "GET /a?b HTTP/1.0" gives "/a?b"; no
  // space gives an empty target.
  size_t first_blank = request.find(' ');
  if (first_blank != std::string::npos) {
    size_t second_blank = request.find(' ', first_blank + 1);
    target = request.substr(first_blank + 1, second_blank - first_blank - 1);
  }
  Reply reply;
  try {
    {
      std::lock_guard g{mutex};
      requests.push_back(request);
    }
    reply = handler(target);
  } catch (...) {
    // A throwing handler gets a bare 500 head with an empty body.
    reply.head = Head("500 Internal Server Error");
  }
  // The body is chunked without the final chunk, which goes out once after all repetitions.
  if (reply.chunk_size) reply.body = ChunkedBody(reply.body, reply.chunk_size, false);
  bool ok = true;
  if (reply.silent) {
    WaitForClose(fd);
  } else {
    ok = SendAll(fd, reply.head.data(), reply.head.size());
    // An empty body ends the repetition, since repeating it would send nothing forever.
    do {
      if (reply.bytes_per_second == 0) {
        ok = ok && SendAll(fd, reply.body.data(), reply.body.size());
      } else {
        // Pieces of a twentieth of a second, on a fixed schedule.
        size_t piece = std::max<size_t>(1, reply.bytes_per_second / 20);
        // For 16000 bytes per second each piece is 800 bytes; below 20 bytes per second it is one
        // byte per 50 ms. A slow send shortens the following wait instead of shifting the
        // schedule.
        auto next = std::chrono::steady_clock::now();
        for (size_t at = 0; ok && at < reply.body.size(); at += piece) {
          ok = SendAll(fd, reply.body.data() + at, std::min(piece, reply.body.size() - at));
          next += std::chrono::milliseconds(50);
          while (ok && !stopping && std::chrono::steady_clock::now() < next)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
    } while (ok && reply.repeat && !reply.body.empty() && !stopping);
    if (ok && reply.chunk_size) ok = SendAll(fd, "0\r\n\r\n", 5);
    if (ok && reply.hang) WaitForClose(fd);
  }
  // Closing under the mutex and dropping fd from open_fds keeps the destructor from shutting down
  // a descriptor number already closed and reused.
  std::lock_guard g{mutex};
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  open_fds.erase(std::remove(open_fds.begin(), open_fds.end(), fd), open_fds.end());
}

std::string ChunkedBody(const std::string &data, size_t chunk_size, bool final) {
  static const char *hex = "0123456789abcdef";
  std::string body;
  for (size_t at = 0; at < data.size(); at += chunk_size) {
    std::string piece = data.substr(at, chunk_size);
    std::string size;
    // Hex digits are built from the low end: a 300-byte piece gives "12c".
    for (size_t n = piece.size(); n > 0; n /= 16) size.insert(size.begin(), hex[n % 16]);
    body += size + "\r\n" + piece + "\r\n";
  }
  if (final) body += "0\r\n\r\n";
  return body;
}

std::string IcyBody(const std::string &audio, size_t metaint, const std::vector<std::string> &blocks) {
  std::string body;
  size_t piece = 0;
  for (size_t at = 0; at < audio.size(); at += metaint, piece++) {
    body += audio.substr(at, metaint);
    // A final piece shorter than metaint gets no metadata block: 10 bytes with metaint 4 give
    // blocks after the first 4 and 8 bytes, then 2 bare bytes.
    if (at + metaint > audio.size()) break;
    std::string text = piece < blocks.size() ? blocks[piece].substr(0, 4080) : std::string();
    // The length byte counts 16-byte units: 20 bytes of text give 2, followed by 12 zero bytes;
    // 4080 is 255 units, the most one byte holds.
    size_t length = (text.size() + 15) / 16;
    body += static_cast<char>(length);
    body += text;
    body.append(length * 16 - text.size(), '\0');
  }
  return body;
}
