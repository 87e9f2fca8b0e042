#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A small HTTP server of the stream tests' own on 127.0.0.1 (a free port), for the cases a
// real server does not produce: error statuses, redirect loops, silence, garbage, cut-off
// or stalled streams, odd ICY metadata. Each connection reads one request head and then
// plays the reply that the handler gives for the request's target. One thread listens,
// one serves each connection; destruction closes every connection and joins every thread.
class FaultHttpServer {
 public:
  struct Reply {
    bool silent = false;          // read the request, then send nothing and keep the connection open
    std::string head;             // sent first, as is (status line, fields and the empty line)
    std::string body;             // then these bytes
    bool repeat = false;          // send body again and again, without end
    size_t bytes_per_second = 0;  // pace of the body, 0 for as fast as the client takes it
    bool hang = false;            // after the body, keep the connection open without sending
    // Sends the body in chunks of this size (0: as is), the last chunk after it unless
    // repeat; the head must say "Transfer-Encoding: chunked" itself.
    size_t chunk_size = 0;
  };
  using Handler = std::function<Reply(const std::string &target)>;

  // Starts listening. Throws on error.
  explicit FaultHttpServer(Handler _handler);
  ~FaultHttpServer();
  FaultHttpServer(const FaultHttpServer &) = delete;
  FaultHttpServer &operator=(const FaultHttpServer &) = delete;

  int Port() const noexcept { return port; }
  // "http://127.0.0.1:<port>" + target.
  std::string Url(const std::string &target) const;
  // Connections accepted so far.
  int Connections() const noexcept { return connections.load(); }
  // Body bytes sent so far, over all connections.
  uint64_t BytesSent() const noexcept { return bytes_sent.load(); }
  // The request heads received so far, in order.
  std::vector<std::string> Requests() const;

  // A response head: "HTTP/1.0 <status>\r\n", the fields (each "Name: value"), "\r\n".
  static std::string Head(const std::string &status, const std::vector<std::string> &fields = {});

 private:
  void Listen() noexcept;
  void Serve(int fd) noexcept;
  bool SendAll(int fd, const char *data, size_t size) noexcept;
  void WaitForClose(int fd) noexcept;

  Handler handler;
  int listen_fd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<int> connections{0};
  std::atomic<uint64_t> bytes_sent{0};
  mutable std::mutex mutex;
  std::vector<std::string> requests;
  std::vector<int> open_fds;
  std::vector<std::thread> workers;
  std::thread listener;
};

// data in the chunked transfer coding: chunks of chunk_size bytes (sizes in lower-case hex),
// then the final chunk and the empty line when final is set.
std::string ChunkedBody(const std::string &data, size_t chunk_size, bool final = true);

// An ICY body: the audio cut into pieces of `metaint` bytes, each followed by a metadata
// block (length byte, text, zero padding to a multiple of 16). blocks[i] goes after piece
// i; a piece without a block (beyond the list, or an empty optional text) gets the length
// byte 0. Texts longer than 4080 bytes are cut.
std::string IcyBody(const std::string &audio, size_t metaint, const std::vector<std::string> &blocks);
