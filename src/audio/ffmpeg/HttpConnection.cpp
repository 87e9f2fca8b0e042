/*
 * The constructor calls Request until an answer is not a redirect, and resolves each Location
 * against the address that sent it. Between attempts it drops the TLS session and the connection.
 * Request opens TCP through avio_open2 with the NetInterrupt callback and wraps it in a TlsSession
 * for https. It then sends an HTTP/1.0 GET and reads until FindHeadEnd finds the empty line,
 * keeping body bytes that came with the head in pending. Read serves the body: ReadRaw hands out
 * pending first and then Receive, capped by Content-Length, and a ChunkedDecoder strips the
 * framing when the head named chunked.
 */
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
#include "audio/ffmpeg/NetError.h"
#include "audio/ffmpeg/NetInterrupt.h"
#include "audio/ffmpeg/TlsSession.h"
#include "base/ScopeExit.h"

namespace {

// MetaInterval treats a larger icy-metaint as no metadata and returns 0.
constexpr size_t MAX_META_INTERVAL = 1 << 20;

// Only ASCII letters change, so the result does not depend on the locale.
std::string Lower(std::string text) {
  for (char &c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Cuts spaces and tabs at both ends: "  chunked\t" gives "chunked", and an all-blank text gives
// empty.
std::string Trimmed(const std::string &text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// AV_BASE64_SIZE counts the terminating NUL (5 for 3 bytes such as "a:b"), so the resize to strlen
// keeps only the 4 characters "YTpi" for the header.
std::string Base64(const std::string &text) {
  std::string out(AV_BASE64_SIZE(text.size()), '\0');
  av_base64_encode(out.data(), static_cast<int>(out.size()), reinterpret_cast<const uint8_t *>(text.data()),
                   static_cast<int>(text.size()));
  out.resize(std::strlen(out.c_str()));
  return out;
}

}  // namespace

HttpConnection::HttpConnection(const StreamUrl &_url, NetInterrupt &_interrupt, int _timeout_ms,
                               bool _verify_certificates)
    : interrupt(_interrupt), timeout_ms(_timeout_ms), verify_certificates(_verify_certificates), url(_url) {
  // A ninth redirect answer throws, so at most 8 redirects are followed and 9 requests made.
  for (int redirects = 0;; redirects++) {
    std::string location;
    if (Request(url, location)) return;
    // The TLS session sits on io, so it goes first.
    tls.reset();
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

// avio_closep closes the context and clears the pointer it was given.
void HttpConnection::IoCloser::operator()(AVIOContext *context) const noexcept { avio_closep(&context); }

void HttpConnection::Send(const std::string &bytes, const StreamUrl &target) {
  if (tls) {
    tls->Write(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    return;
  }
  // avio_write reports no failure itself; an error shows in io->error once the flush has run.
  avio_write(io.get(), reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<int>(bytes.size()));
  avio_flush(io.get());
  if (io->error < 0)
    ThrowNetError(interrupt, io->error, "send(" + target.ToString() + ")", interrupt.TimedOut());
}

bool HttpConnection::Request(const StreamUrl &target, std::string &location) {
  const bool ipv6 = target.host.find(':') != std::string::npos;
  std::string address =
      "tcp://" + (ipv6 ? "[" + target.host + "]" : target.host) + ":" + std::to_string(target.port);
  AVIOInterruptCB callback{&NetInterrupt::Callback, &interrupt};
  // This one deadline covers connecting, the TLS handshake, sending the request and reading the
  // head; it is disarmed only once the head is in.
  interrupt.Arm(timeout_ms);
  AVIOContext *opened = nullptr;
  int error = avio_open2(&opened, address.c_str(), AVIO_FLAG_READ_WRITE, &callback, nullptr);
  if (error < 0) ThrowNetError(interrupt, error, "connect(" + target.ToString() + ")", interrupt.TimedOut());
  io.reset(opened);
  // Chunked state from an earlier response in the redirect chain must not carry over to this one.
  chunks.reset();
  if (target.scheme == "https") {
    tls = std::make_unique<TlsSession>(io.get(), target.host, verify_certificates, interrupt,
                                       target.ToString());
    // Every https hop reached without verification is recorded, redirects included.
    if (!verify_certificates) unchecked.push_back(target.ToString());
  }

  std::string request = "GET " + target.target + " HTTP/1.0\r\nHost: " + target.HostHeader() +
                        "\r\nUser-Agent: Tessaret\r\nAccept: */*\r\nIcy-MetaData: 1\r\n";
  if (!target.user_info.empty()) request += "Authorization: Basic " + Base64(target.user_info) + "\r\n";
  // With HTTP/1.0 and Connection: close, a body without Content-Length or chunking ends when the
  // server closes.
  request += "Connection: close\r\n\r\n";
  Send(request, target);

  // The head arrives within the timeout or not at all; its size is limited.
  std::string received;
  size_t head_end = 0;
  unsigned char buffer[4096];
  while ((head_end = FindHeadEnd(received)) == 0) {
    if (received.size() > MAX_RESPONSE_HEAD)
      throw AudioError(BASS_ERROR_FILEOPEN, "HTTP: response head too long from " + target.ToString());
    size_t n = Receive(buffer, sizeof buffer, target);
    // Once some bytes have come, a close before the empty line ends the loop with head_end 0, and
    // all received bytes are parsed as the head.
    if (n == 0) {
      if (received.empty())
        throw AudioError(BASS_ERROR_FILEOPEN, "HTTP: no answer from " + target.ToString());
      break;
    }
    received.append(reinterpret_cast<const char *>(buffer), n);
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
  // With head_end 0 this is substr(size), so pending is empty.
  pending = received.substr(head_end ? head_end : received.size());
  pending_offset = 0;
  TakeTransferCoding(target);
  std::string length = head.Field("Content-Length");
  // A chunked body ends with its final chunk; a Content-Length beside it means nothing.
  if (!chunks && !length.empty() && length.size() <= 18 &&
      length.find_first_not_of("0123456789") == std::string::npos)
    body_left = std::stoull(length);
  return true;
}

void HttpConnection::TakeTransferCoding(const StreamUrl &target) {
  std::string field = Lower(head.Field("Transfer-Encoding"));
  bool chunked = false;
  // The <= also covers the part after the last comma. "identity, chunked" is accepted; "gzip,
  // chunked" and "chunked, chunked" throw.
  for (size_t start = 0; start <= field.size();) {
    size_t comma = field.find(',', start);
    if (comma == std::string::npos) comma = field.size();
    std::string coding = Trimmed(field.substr(start, comma - start));
    start = comma + 1;
    if (coding.empty() || coding == "identity") continue;
    // Chunked must be the last coding; anything under it would reach the decoder as is.
    if (coding != "chunked" || chunked)
      throw StreamFault(BASS_ERROR_FILEFORM, "HTTP: transfer coding \"" +
                                                 Trimmed(head.Field("Transfer-Encoding")) + "\" from " +
                                                 target.ToString() + " is not supported");
    chunked = true;
  }
  if (chunked) chunks.emplace();
}

size_t HttpConnection::MetaInterval() const noexcept {
  std::string value = head.Field("icy-metaint");
  // Nine digits keep the value below 10^9, so the sum cannot overflow; any non-digit gives 0.
  if (value.empty() || value.size() > 9) return 0;
  size_t interval = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return 0;
    interval = interval * 10 + static_cast<size_t>(c - '0');
  }
  return interval <= MAX_META_INTERVAL ? interval : 0;
}

size_t HttpConnection::Read(uint8_t *buffer, size_t size) {
  if (!chunks) return ReadRaw(buffer, size);
  for (;;) {
    if (!chunks->Error().empty())
      throw StreamFault(BASS_ERROR_FILEOPEN,
                        "broken chunked transfer from " + url.ToString() + ": " + chunks->Error());
    // A size of 0 returns 0, which a caller reads like the body's end.
    if (chunks->Done() || size == 0) return 0;
    size_t n = ReadRaw(buffer, size);
    if (n == 0) {
      if (!chunks->AtBoundary())
        throw StreamFault(BASS_ERROR_FILEOPEN, "broken chunked transfer from " + url.ToString() +
                                                   ": connection closed inside a chunk");
      return 0;
    }
    // Decode leaves only data bytes in buffer and returns their count; a read holding only framing
    // gives 0, so the loop reads again.
    size_t data = chunks->Decode(buffer, n);
    if (data > 0) return data;
  }
}

size_t HttpConnection::ReadRaw(uint8_t *buffer, size_t size) {
  // Once Content-Length bytes have been delivered this yields 0, the end of the body; bytes from
  // pending count towards it as well.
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
  ScopeExit disarm{[&] { interrupt.Disarm(); }};
  // The 1 << 20 cap keeps the size within the int that avio_read_partial takes.
  size_t n = Receive(buffer, std::min<size_t>(size, 1 << 20), url);
  if (body_left != UINT64_MAX) body_left -= n;
  return n;
}

size_t HttpConnection::Receive(uint8_t *buffer, size_t size, const StreamUrl &target) {
  if (tls) return tls->Read(buffer, size);
  int n = avio_read_partial(io.get(), buffer, static_cast<int>(std::min<size_t>(size, 1 << 20)));
  // A clean close and AVERROR_EOF both mean the end of the body.
  if (n == AVERROR_EOF || n == 0) return 0;
  if (n < 0) ThrowNetError(interrupt, n, "receive(" + target.ToString() + ")", interrupt.TimedOut());
  return static_cast<size_t>(n);
}
