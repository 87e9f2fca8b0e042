/*
 * Runs an OpenSSL client session whose records travel through a custom BIO that reads and writes
 * the FFmpeg AVIOContext. The BIO callbacks record the end of data in transport_ended and failures
 * in transport_error. ThrowFailure checks these first, so transport failures become
 * ThrowNetError's errors, a closed connection an AudioError, and TLS faults a StreamFault.
 */
#include "audio/ffmpeg/TlsSession.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <new>

#include "audio/ffmpeg/NetError.h"
#include "audio/ffmpeg/NetInterrupt.h"

namespace {

// The BIO that carries the session's records over the AVIOContext; made once, kept for the
// life of the process.
BIO_METHOD *TransportMethod(int (*read)(BIO *, char *, int), int (*write)(BIO *, const char *, int),
                            long (*control)(BIO *, int, long, void *)) {
  // The static is initialized once from the first call's callbacks; later calls get the same
  // method whatever they pass.
  static BIO_METHOD *method = [&] {
    BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tessaret-avio");
    if (m) {
      BIO_meth_set_read(m, read);
      BIO_meth_set_write(m, write);
      BIO_meth_set_ctrl(m, control);
    }
    return m;
  }();
  return method;
}

bool IsAddress(const std::string &host) {
  unsigned char scratch[16];
  // Both parsers are tried, so IPv4 and IPv6 literals count as addresses and get an IP check
  // instead of a name check and SNI.
  return inet_pton(AF_INET, host.c_str(), scratch) == 1 || inet_pton(AF_INET6, host.c_str(), scratch) == 1;
}

// The first error of OpenSSL's queue for this thread, as text.
std::string OpenSslErrorText() {
  // Peeks, leaving the queue for the caller to clear; OpenSSL's reason text is preferred over the
  // full error line.
  unsigned long code = ERR_peek_error();
  if (code == 0) return "no reason given";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  const char *reason = ERR_reason_error_string(code);
  return reason ? reason : text;
}

}  // namespace

void TlsSession::Deleter::operator()(ssl_st *p) const noexcept { SSL_free(p); }
void TlsSession::Deleter::operator()(ssl_ctx_st *p) const noexcept { SSL_CTX_free(p); }

std::string TlsSession::VerifyErrorText(long result) {
  if (result == X509_V_ERR_HOSTNAME_MISMATCH || result == X509_V_ERR_IP_ADDRESS_MISMATCH)
    return "host name mismatch";
  return X509_verify_cert_error_string(result);
}

TlsSession::TlsSession(AVIOContext *_transport, const std::string &host, bool verify,
                       NetInterrupt &_interrupt, const std::string &_what)
    : transport(_transport), interrupt(_interrupt), what(_what) {
  // Emptied first so that OpenSslErrorText reports an error of this session, not one left on this
  // thread earlier.
  ERR_clear_error();
  context.reset(SSL_CTX_new(TLS_client_method()));
  if (!context) throw std::bad_alloc();
  // Stream servers often close without TLS's closing message; the end of the data is the
  // end of the stream either way (the chunk framing tells a cut-off body apart).
  SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (verify) {
    // Read at each connection, so that an updated store counts from the next reconnect.
    SSL_CTX_set_default_verify_paths(context.get());
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  }
  ssl.reset(SSL_new(context.get()));
  if (!ssl) throw std::bad_alloc();
  const bool address = IsAddress(host);
  // Server name indication is for names only.
  if (!address) SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  if (verify) {
    int named = address ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str())
                        : SSL_set1_host(ssl.get(), host.c_str());
    if (named != 1) throw StreamFault(BASS_ERROR_FILEOPEN, "TLS: cannot check the name " + host);
  }
  BIO_METHOD *method = TransportMethod(&TlsSession::BioRead, &TlsSession::BioWrite, &TlsSession::BioControl);
  BIO *bio = method ? BIO_new(method) : nullptr;
  if (!bio) throw std::bad_alloc();
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl.get(), bio, bio);  // the session owns the BIO now

  int result = SSL_connect(ssl.get());
  if (result == 1) return;
  long verified = SSL_get_verify_result(ssl.get());
  // Checked first so that a refused certificate is reported with its verify reason rather than the
  // handshake's error text.
  if (verify && verified != X509_V_OK)
    throw StreamFault(BASS_ERROR_NONET, "certificate of " + host + " refused: " + VerifyErrorText(verified) +
                                            " (" + what + ")");
  ThrowFailure(result, "TLS handshake");
}

TlsSession::~TlsSession() = default;

void TlsSession::ThrowFailure(int result, const std::string &doing) {
  int error = SSL_get_error(ssl.get(), result);
  // Transport failures come first: the SSL error then only reflects that the BIO returned -1.
  if (transport_error < 0)
    ThrowNetError(interrupt, transport_error, doing + "(" + what + ")", interrupt.TimedOut());
  if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN || transport_ended)
    throw AudioError(BASS_ERROR_NONET, doing + "(" + what + "): the server closed the connection");
  std::string reason = OpenSslErrorText();
  ERR_clear_error();
  throw StreamFault(BASS_ERROR_NONET, doing + " with " + what + " failed: " + reason);
}

size_t TlsSession::Read(uint8_t *buffer, size_t size) {
  ERR_clear_error();
  size_t n = 0;
  int result = SSL_read_ex(ssl.get(), buffer, std::min<size_t>(size, INT_MAX), &n);
  if (result == 1) return n;
  int error = SSL_get_error(ssl.get(), result);
  // A close_notify, or a transport end without a transport error, is a normal end of stream and
  // returns 0.
  if (error == SSL_ERROR_ZERO_RETURN || (transport_ended && transport_error == 0)) return 0;
  ThrowFailure(result, "TLS receive");
}

void TlsSession::Write(const uint8_t *data, size_t size) {
  while (size > 0) {
    ERR_clear_error();
    size_t n = 0;
    int result = SSL_write_ex(ssl.get(), data, size, &n);
    if (result != 1) ThrowFailure(result, "TLS send");
    data += n;
    size -= n;
  }
}

int TlsSession::BioRead(BIO *bio, char *buffer, int size) noexcept {
  auto &self = *static_cast<TlsSession *>(BIO_get_data(bio));
  // No retry flag is set, so OpenSSL treats every short or failed transfer as final, which fits
  // the blocking transport.
  BIO_clear_retry_flags(bio);
  // Returns what is already buffered or waits for some bytes, so a record is not held up waiting
  // to fill size.
  int n = avio_read_partial(self.transport, reinterpret_cast<unsigned char *>(buffer), size);
  if (n > 0) return n;
  // Zero and AVERROR_EOF both mean the peer closed; OpenSSL sees 0, and Read maps that to the end
  // of the stream.
  if (n == 0 || n == AVERROR_EOF) {
    self.transport_ended = true;
    return 0;
  }
  self.transport_error = n;
  return -1;
}

int TlsSession::BioWrite(BIO *bio, const char *data, int size) noexcept {
  auto &self = *static_cast<TlsSession *>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  avio_write(self.transport, reinterpret_cast<const unsigned char *>(data), size);
  avio_flush(self.transport);
  // avio_write reports nothing, so errors are read from the context after the flush that pushes
  // the bytes out.
  if (self.transport->error < 0) {
    self.transport_error = self.transport->error;
    return -1;
  }
  return size;
}

long TlsSession::BioControl(BIO *bio, int command, long, void *) noexcept {
  // Every write is already flushed in BioWrite, so a flush succeeds at once; other commands are
  // unsupported and answer 0.
  if (command == BIO_CTRL_FLUSH) return 1;
  if (command == BIO_CTRL_EOF) return static_cast<TlsSession *>(BIO_get_data(bio))->transport_ended ? 1 : 0;
  return 0;
}
