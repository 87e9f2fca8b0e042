#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "audio/ffmpeg/HttpResponse.h"
#include "audio/ffmpeg/StreamUrl.h"

struct AVIOContext;
class NetInterrupt;

// The redirects one request follows before it gives up.
constexpr int MAX_REDIRECTS = 8;

// One HTTP/1.0 GET of an internet stream over FFmpeg's tcp or tls protocol, asking for
// ICY metadata ("Icy-MetaData: 1"). Redirects are followed; the connection stands once a
// 2xx response head has been read. Owns the connection (an AVIOContext).
class HttpConnection {
 public:
  // Connects, sends the request and reads the response head, following up to
  // MAX_REDIRECTS redirects. Every network wait is bounded by timeout_ms and cut short by
  // the interrupt. Throws AudioError: BASS_ERROR_NONET when no connection could be made,
  // BASS_ERROR_TIMEOUT when the server did not answer in time, BASS_ERROR_FILEOPEN for an
  // error status, a malformed answer or too many redirects.
  HttpConnection(const StreamUrl &url, NetInterrupt &_interrupt, int _timeout_ms);
  ~HttpConnection();
  HttpConnection(const HttpConnection &) = delete;
  HttpConnection &operator=(const HttpConnection &) = delete;

  // The address that answered, after redirects.
  const StreamUrl &Url() const noexcept { return url; }
  const HttpResponseHead &Head() const noexcept { return head; }
  // The stream's ICY metadata interval ("icy-metaint"), 0 when it sends no metadata.
  size_t MetaInterval() const noexcept;

  // Reads the next body bytes into buffer, at most size: waits until some arrive and
  // returns how many, 0 at the end of the body (the connection's end, or Content-Length). Throws AudioError
  // (BASS_ERROR_TIMEOUT when nothing came within the timeout).
  size_t Read(uint8_t *buffer, size_t size);

 private:
  // Makes one request; false with `location` set for a redirect.
  bool Request(const StreamUrl &target, std::string &location);
  struct IoCloser {
    void operator()(AVIOContext *io) const noexcept;
  };
  [[noreturn]] void ThrowNetError(int error, const std::string &what, bool timed_out) const;

  NetInterrupt &interrupt;
  int timeout_ms;
  StreamUrl url;
  HttpResponseHead head;
  std::unique_ptr<AVIOContext, IoCloser> io;
  std::string pending;  // body bytes that came with the head
  size_t pending_offset = 0;
  uint64_t body_left = UINT64_MAX;  // from Content-Length; the body ends there
};
