#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/ffmpeg/ChunkedDecoder.h"
#include "audio/ffmpeg/HttpResponse.h"
#include "audio/ffmpeg/StreamUrl.h"

struct AVIOContext;
class NetInterrupt;
class TlsSession;

// The redirects one request follows before it gives up.
constexpr int MAX_REDIRECTS = 8;

// One HTTP/1.0 GET of an internet stream over FFmpeg's tcp protocol, with TLS of the
// program's own (TlsSession) for https, asking for ICY metadata ("Icy-MetaData: 1").
// Redirects are followed; the connection stands once a 2xx response head has been read. A
// chunked body ("Transfer-Encoding: chunked", which proxies and some stream services send
// even to HTTP/1.0 clients) is decoded, so that Read gives the body's data alone. Owns the
// connection (an AVIOContext and its TLS session).
class HttpConnection {
 public:
  // Connects, sends the request and reads the response head, following up to
  // MAX_REDIRECTS redirects. Every network wait is bounded by timeout_ms and cut short by
  // the interrupt. https servers must show a valid certificate for their host unless
  // verify_certificates is false. Throws AudioError: BASS_ERROR_NONET when no connection
  // could be made, BASS_ERROR_TIMEOUT when the server did not answer in time,
  // BASS_ERROR_FILEOPEN for an error status, a malformed answer or too many redirects; a
  // StreamFault for a refused certificate, a failed TLS handshake or a transfer coding
  // other than chunked.
  HttpConnection(const StreamUrl &url, NetInterrupt &_interrupt, int _timeout_ms, bool _verify_certificates);
  ~HttpConnection();
  HttpConnection(const HttpConnection &) = delete;
  HttpConnection &operator=(const HttpConnection &) = delete;

  // The address that answered, after redirects.
  const StreamUrl &Url() const noexcept { return url; }
  const HttpResponseHead &Head() const noexcept { return head; }
  // The stream's ICY metadata interval ("icy-metaint"), 0 when it sends no metadata.
  size_t MetaInterval() const noexcept;

  // The https addresses this connection reached without checking their certificates.
  const std::vector<std::string> &Unchecked() const noexcept { return unchecked; }

  // Reads the next body bytes into buffer, at most size: waits until some arrive and
  // returns how many, 0 at the end of the body (the connection's end, Content-Length, or
  // the final chunk). Throws AudioError (BASS_ERROR_TIMEOUT when nothing came within the
  // timeout), and a StreamFault (BASS_ERROR_FILEOPEN) for broken chunk framing or a
  // connection closed inside a chunk; the data before the fault is read first.
  size_t Read(uint8_t *buffer, size_t size);

 private:
  // Makes one request; false with `location` set for a redirect.
  bool Request(const StreamUrl &target, std::string &location);
  struct IoCloser {
    void operator()(AVIOContext *io) const noexcept;
  };
  // Sends bytes over TCP or TLS. Throws AudioError.
  void Send(const std::string &bytes, const StreamUrl &target);
  // Reads body bytes as they came over the connection (still chunked), at most size, each
  // read within the timeout.
  size_t ReadRaw(uint8_t *buffer, size_t size);
  // Waits for bytes from the connection (within the deadline the caller armed); 0 at its end.
  size_t Receive(uint8_t *buffer, size_t size, const StreamUrl &target);
  // Takes the transfer coding from the head; throws a StreamFault for one it cannot decode.
  void TakeTransferCoding(const StreamUrl &target);

  NetInterrupt &interrupt;
  int timeout_ms;
  bool verify_certificates;
  StreamUrl url;
  HttpResponseHead head;
  std::unique_ptr<AVIOContext, IoCloser> io;
  std::unique_ptr<TlsSession> tls;       // for https; ends before io
  std::optional<ChunkedDecoder> chunks;  // for a chunked body
  std::vector<std::string> unchecked;
  std::string pending;  // body bytes that came with the head
  size_t pending_offset = 0;
  uint64_t body_left = UINT64_MAX;  // from Content-Length; the body ends there
};
