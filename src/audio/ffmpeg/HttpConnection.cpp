#include "audio/ffmpeg/HttpConnection.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/base64.h>
#include <libavutil/error.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "audio/Engine.h"
#include "audio/ffmpeg/NetInterrupt.h"

namespace {

constexpr size_t MAX_META_INTERVAL = 1 << 20;

std::string AvErrorText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof text);
  return text;
}

std::string Base64(const std::string &text) {
  std::string out(AV_BASE64_SIZE(text.size()), '\0');
  av_base64_encode(out.data(), static_cast<int>(out.size()), reinterpret_cast<const uint8_t *>(text.data()),
                   static_cast<int>(text.size()));
  out.resize(std::strlen(out.c_str()));
  return out;
}

}  // namespace

HttpConnection::HttpConnection(const StreamUrl &_url, NetInterrupt &_interrupt, int _timeout_ms)
    : interrupt(_interrupt), timeout_ms(_timeout_ms), url(_url) {
  for (int redirects = 0;; redirects++) {
    std::string location;
    if (Request(url, location)) return;
    io.reset();
    if (redirects == MAX_REDIRECTS)
      throw AudioError(BASS_ERROR_FILEOPEN,
                       "HTTP: more than " + std::to_string(MAX_REDIRECTS) + " redirects");
    auto next = ResolveUrl(url, location);
    if (!next) throw AudioError(BASS_ERROR_FILEOPEN, "HTTP: redirect to an unusable address");
    url = *next;
  }
}

HttpConnection::~HttpConnection() = default;

void HttpConnection::IoCloser::operator()(AVIOContext *context) const noexcept { avio_closep(&context); }

void HttpConnection::ThrowNetError(int error, const std::string &what, bool timed_out) const {
  if (timed_out || error == AVERROR(ETIMEDOUT)) throw AudioError(BASS_ERROR_TIMEOUT, what + ": timed out");
  if (interrupt.Stopped()) throw AudioError(BASS_ERROR_ENDED, what + ": stopped");
  throw AudioError(BASS_ERROR_NONET, what + ": " + AvErrorText(error));
}

bool HttpConnection::Request(const StreamUrl &target, std::string &location) {
  const bool ipv6 = target.host.find(':') != std::string::npos;
  std::string address = (target.scheme == "https" ? "tls://" : "tcp://") +
                        (ipv6 ? "[" + target.host + "]" : target.host) + ":" + std::to_string(target.port);
  AVIOInterruptCB callback{&NetInterrupt::Callback, &interrupt};
  interrupt.Arm(timeout_ms);
  AVIOContext *opened = nullptr;
  int error = avio_open2(&opened, address.c_str(), AVIO_FLAG_READ_WRITE, &callback, nullptr);
  if (error < 0) ThrowNetError(error, "connect(" + target.ToString() + ")", interrupt.TimedOut());
  io.reset(opened);

  std::string request = "GET " + target.target + " HTTP/1.0\r\nHost: " + target.HostHeader() +
                        "\r\nUser-Agent: Tessaret\r\nAccept: */*\r\nIcy-MetaData: 1\r\n";
  if (!target.user_info.empty()) request += "Authorization: Basic " + Base64(target.user_info) + "\r\n";
  request += "Connection: close\r\n\r\n";
  avio_write(io.get(), reinterpret_cast<const unsigned char *>(request.data()),
             static_cast<int>(request.size()));
  avio_flush(io.get());
  if (io->error < 0) ThrowNetError(io->error, "send(" + target.ToString() + ")", interrupt.TimedOut());

  // The head arrives within the timeout or not at all; its size is limited.
  std::string received;
  size_t head_end = 0;
  unsigned char buffer[4096];
  while ((head_end = FindHeadEnd(received)) == 0) {
    if (received.size() > MAX_RESPONSE_HEAD)
      throw AudioError(BASS_ERROR_FILEOPEN, "HTTP: response head too long from " + target.ToString());
    int n = avio_read_partial(io.get(), buffer, sizeof buffer);
    if (n == AVERROR_EOF || n == 0) {
      if (received.empty())
        throw AudioError(BASS_ERROR_FILEOPEN, "HTTP: no answer from " + target.ToString());
      break;
    }
    if (n < 0) ThrowNetError(n, "receive(" + target.ToString() + ")", interrupt.TimedOut());
    received.append(reinterpret_cast<const char *>(buffer), static_cast<size_t>(n));
  }
  interrupt.Disarm();
  auto parsed =
      ParseResponseHead(std::string_view(received).substr(0, head_end ? head_end : received.size()));
  if (!parsed) throw AudioError(BASS_ERROR_FILEOPEN, "HTTP: malformed answer from " + target.ToString());
  int status = parsed->status;
  if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
    location = parsed->Field("Location");
    if (location.empty()) throw AudioError(BASS_ERROR_FILEOPEN, "HTTP: redirect without Location");
    return false;
  }
  if (status < 200 || status > 299)
    throw AudioError(BASS_ERROR_FILEOPEN,
                     "HTTP status " + std::to_string(status) + " from " + target.ToString());
  head = std::move(*parsed);
  pending = received.substr(head_end ? head_end : received.size());
  pending_offset = 0;
  std::string length = head.Field("Content-Length");
  if (!length.empty() && length.size() <= 18 && length.find_first_not_of("0123456789") == std::string::npos)
    body_left = std::stoull(length);
  return true;
}

size_t HttpConnection::MetaInterval() const noexcept {
  std::string value = head.Field("icy-metaint");
  if (value.empty() || value.size() > 9) return 0;
  size_t interval = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return 0;
    interval = interval * 10 + static_cast<size_t>(c - '0');
  }
  return interval <= MAX_META_INTERVAL ? interval : 0;
}

size_t HttpConnection::Read(uint8_t *buffer, size_t size) {
  size = static_cast<size_t>(std::min<uint64_t>(size, body_left));
  if (size == 0) return 0;
  if (pending_offset < pending.size()) {
    size_t n = std::min(size, pending.size() - pending_offset);
    std::memcpy(buffer, pending.data() + pending_offset, n);
    pending_offset += n;
    if (body_left != UINT64_MAX) body_left -= n;
    return n;
  }
  if (!io) return 0;
  interrupt.Arm(timeout_ms);
  int n = avio_read_partial(io.get(), buffer, static_cast<int>(std::min<size_t>(size, 1 << 20)));
  bool timed_out = interrupt.TimedOut();
  interrupt.Disarm();
  if (n == AVERROR_EOF || n == 0) return 0;
  if (n < 0) ThrowNetError(n, "receive(" + url.ToString() + ")", timed_out);
  if (body_left != UINT64_MAX) body_left -= static_cast<uint64_t>(n);
  return static_cast<size_t>(n);
}
