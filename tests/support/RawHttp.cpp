/*
 * Speaks raw HTTP/1.1 over loopback TCP for tests. RawConnection connects in its constructor and
 * sends with Send. ReadSome gathers received bytes in pending, waiting in poll up to a deadline
 * shared by the whole read. ReadReply finds the header block, parses it with ParseReply to learn
 * the body length from Content-Length or DecodeChunked, and takes exactly one reply out of
 * pending; bytes after it stay for the next read. GetRequest and Exchange build and send simple
 * requests.
 */
#include "RawHttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

using Clock = std::chrono::steady_clock;

// The target is always the loopback address; only the address family changes.
RawConnection::RawConnection(int port, bool ipv6) {
  fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  int rc;
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  }
  // The message is built before close because close may change errno.
  if (rc != 0) {
    std::string msg = std::string("connect: ") + std::strerror(errno);
    ::close(fd);
    throw std::runtime_error(msg);
  }
}

RawConnection::~RawConnection() {
  if (fd >= 0) ::close(fd);
}

bool RawConnection::Send(const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // With MSG_NOSIGNAL, sending to a closed peer returns an error instead of raising SIGPIPE.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    // A zero or an error ends the send, and the caller cannot tell how much went out.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

long RawConnection::ReadSome(Clock::time_point deadline) {
  // The time left is cut to whole milliseconds; a deadline already passed gives -1 without
  // polling.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left < 0) return -1;
  pollfd p{fd, POLLIN, 0};
  // A timeout and a poll error both give -1.
  if (::poll(&p, 1, static_cast<int>(left)) <= 0) return -1;
  char buf[65536];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  // An orderly close and a recv error, such as a reset, both give 0.
  if (n <= 0) return 0;
  pending.append(buf, static_cast<size_t>(n));
  return n;
}

std::string RawConnection::ReadReply(std::chrono::milliseconds timeout, bool head_only) {
  auto deadline = Clock::now() + timeout;
  size_t end;
  // Reads until the blank line that ends the headers is buffered; a close or timeout before that
  // returns "" and leaves pending as it is.
  while ((end = pending.find("\r\n\r\n")) == std::string::npos)
    if (ReadSome(deadline) <= 0) return std::string();
  size_t header_end = end + 4;
  size_t length = 0;
  HttpReply head = ParseReply(pending.substr(0, header_end));
  std::string cl = head.Header("Content-Length");
  // With neither Content-Length nor chunking, the reply is headers only (length 0). With
  // head_only, the body stays in pending for the next call.
  if (!head_only && cl != "<none>") length = std::stoull(cl);
  if (!head_only && head.Header("Transfer-Encoding") == "chunked") {
    // Up to the last chunk and the empty line after it.
    std::string data;
    // The decoded data is thrown away; the loop only learns through used how many bytes the
    // chunked body takes, and that count becomes length.
    while (!DecodeChunked(pending.substr(header_end), data, &length))
      if (ReadSome(deadline) <= 0) return std::string();
  }
  while (pending.size() < header_end + length)
    if (ReadSome(deadline) <= 0) return std::string();
  // A chunked reply keeps its chunk framing here.
  std::string reply = pending.substr(0, header_end + length);
  pending.erase(0, header_end + length);
  return reply;
}

std::string RawConnection::ReadUntilClose(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (ReadSome(deadline) > 0) {
  }
  // Returns what came before the close or timeout, including bytes left over from ReadReply; clear
  // leaves pending empty after the move.
  std::string all = std::move(pending);
  pending.clear();
  return all;
}

bool RawConnection::ClosedByPeer(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  size_t before = pending.size();
  long n = ReadSome(deadline);
  // True only when ReadSome gives 0 with no new bytes, that is a close or reset; data or a timeout
  // give false.
  return n == 0 && pending.size() == before;
}

std::string HttpReply::Header(const std::string &name) const {
  for (const auto &[n, v] : headers)
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  return "<none>";
}

HttpReply ParseReply(const std::string &raw) {
  HttpReply r;
  size_t end = raw.find("\r\n\r\n");
  // Anything not starting with "HTTP/1.1 " or lacking the end of the headers gives a default reply
  // with status 0, which covers "".
  if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) return r;
  size_t line_end = raw.find("\r\n");
  // The status is the three digits after the version: "HTTP/1.1 404 Not Found" gives 404, and the
  // reason "Not Found" starts at offset 13.
  r.status = std::stoi(raw.substr(9, 3));
  r.reason = raw.substr(13, line_end - 13);
  size_t pos = line_end + 2;
  while (pos < end) {
    size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    size_t colon = line.find(':');
    // The value starts two characters after the colon, skipping ": ".
    r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    pos = eol + 2;
  }
  // The body is everything after the header block, chunk framing included.
  r.body = raw.substr(end + 4);
  return r;
}

bool DecodeChunked(const std::string &body, std::string &data, size_t *used) {
  data.clear();
  size_t pos = 0;
  for (;;) {
    size_t eol = body.find("\r\n", pos);
    // An empty size line, or no line end yet, means the body is malformed or incomplete; both
    // return false.
    if (eol == std::string::npos || eol == pos) return false;
    size_t size = 0;
    for (size_t i = pos; i < eol; i++) {
      int c = body[i];
      int v = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      // Stops before size * 16 could overflow size_t.
      if (v < 0 || size > (SIZE_MAX >> 4)) return false;
      size = size * 16 + static_cast<size_t>(v);
    }
    pos = eol + 2;
    if (size == 0) {
      // The zero-size chunk must be followed by the empty line, and used then counts every byte
      // through it: "5\r\nhello\r\n0\r\n\r\n" gives data "hello" and used 15.
      if (body.compare(pos, 2, "\r\n") != 0) return false;
      if (used) *used = pos + 2;
      return true;
    }
    // Chunk data must be complete and followed by CRLF.
    if (body.size() < pos + size + 2 || body.compare(pos + size, 2, "\r\n") != 0) return false;
    data.append(body, pos, size);
    pos += size + 2;
  }
}

std::string Exchange(int port, const std::string &bytes) {
  RawConnection c(port);
  // Send's result is not checked; a closed peer shows up as "" from ReadReply.
  c.Send(bytes);
  return c.ReadReply();
}

// Base64 with '=' padding: every three bytes become four characters. A leftover single byte gives
// two characters and "==", a leftover pair gives three and "=", so "abcd" becomes eight characters
// ending in "==".
static std::string Base64(const std::string &in) {
  static const char T[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += {T[v >> 18], T[(v >> 12) & 63], T[(v >> 6) & 63], T[v & 63]};
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += {T[v >> 18], T[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {T[v >> 18], T[(v >> 12) & 63], T[(v >> 6) & 63], '='};
  }
  return out;
}

std::string GetRequest(const std::string &path, const std::string &credentials,
                       const std::string &extra_headers) {
  std::string r = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!credentials.empty()) r += "Authorization: Basic " + Base64(credentials) + "\r\n";
  // Each line in extra_headers must end with CRLF; the final CRLF ends the header block, and no
  // body is sent.
  return r + extra_headers + "\r\n";
}
