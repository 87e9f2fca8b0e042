#pragma once
#include <chrono>
#include <string>
#include <utility>
#include <vector>

// A client socket on loopback for tests where the bytes matter. Every wait is bounded.
class RawConnection {
 public:
  // Connects to 127.0.0.1:port (or ::1 when ipv6). Throws on error.
  explicit RawConnection(int port, bool ipv6 = false);
  ~RawConnection();
  RawConnection(const RawConnection &) = delete;
  RawConnection &operator=(const RawConnection &) = delete;

  // Sends all bytes; false when the peer has closed.
  bool Send(const std::string &bytes);
  // Reads one reply (headers, then Content-Length bytes of body, or a chunked body up to its
  // last chunk, unless head_only); "" when the connection closed or the timeout passed before
  // a whole reply came. A chunked body is returned as sent (see DecodeChunked).
  std::string ReadReply(std::chrono::milliseconds timeout = std::chrono::seconds(5), bool head_only = false);
  // Reads until the peer closes; the bytes that came. Returns early after timeout.
  std::string ReadUntilClose(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the peer closed (or reset) the connection within timeout without sending data.
  bool ClosedByPeer(std::chrono::milliseconds timeout);

 private:
  // Reads what is there, waiting at most until deadline; 0 on close, -1 on timeout.
  long ReadSome(std::chrono::steady_clock::time_point deadline);
  int fd = -1;
  std::string pending;
};

struct HttpReply {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The value of a header (name compared without case), "<none>" without one.
  std::string Header(const std::string &name) const;
};

// Parses a reply as ReadReply gives it; status 0 for "".
HttpReply ParseReply(const std::string &raw);
// The data of a chunked body (and the bytes it took, up to the empty line after the last
// chunk); false when the body is malformed or ends before its last chunk.
bool DecodeChunked(const std::string &body, std::string &data, size_t *used = nullptr);
// One request on a fresh connection: sends bytes, reads one reply.
std::string Exchange(int port, const std::string &bytes);
// "GET path HTTP/1.1" with Host, optional Basic credentials "user:password" and extra lines.
std::string GetRequest(const std::string &path, const std::string &credentials = "",
                       const std::string &extra_headers = "");
