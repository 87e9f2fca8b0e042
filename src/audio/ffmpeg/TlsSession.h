#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct AVIOContext;
struct bio_st;
struct ssl_st;
struct ssl_ctx_st;
class NetInterrupt;

// A TLS client session (OpenSSL) over an open TCP connection of FFmpeg's (an AVIOContext
// opened on "tcp://"), so that the connection keeps FFmpeg's name lookup, its timeouts and
// its interrupt. The server's certificate is checked, unless told otherwise, against the
// system's store (OpenSSL's default paths: Debian's ca-certificates, or what the variables
// SSL_CERT_FILE and SSL_CERT_DIR name) and against the host name or address that was asked
// for. FFmpeg's own tls protocol (GnuTLS on Debian 12) checks nothing by default, and when
// told to check, it reports a refused certificate without its reason.
class TlsSession {
 public:
  // Runs the handshake for host over transport (borrowed; it must outlive the session).
  // Throws StreamFault when the certificate is refused ("certificate of HOST refused:
  // REASON") or the handshake fails, and the AudioError of ThrowNetError when the transport
  // fails. `what` names the address in messages.
  TlsSession(AVIOContext *_transport, const std::string &host, bool verify, NetInterrupt &_interrupt,
             const std::string &_what);
  ~TlsSession();
  TlsSession(const TlsSession &) = delete;
  TlsSession &operator=(const TlsSession &) = delete;

  // Reads decrypted bytes, at most size: waits until some arrive and returns how many, 0 at
  // the end. Throws as the constructor does.
  size_t Read(uint8_t *buffer, size_t size);
  // Sends all bytes. Throws as the constructor does.
  void Write(const uint8_t *data, size_t size);

  // The reason text of a refused certificate: OpenSSL's text, with "host name mismatch" for
  // a certificate that names another host or address.
  static std::string VerifyErrorText(long result);

 private:
  struct Deleter {
    void operator()(ssl_st *p) const noexcept;
    void operator()(ssl_ctx_st *p) const noexcept;
  };
  static int BioRead(bio_st *bio, char *buffer, int size) noexcept;
  static int BioWrite(bio_st *bio, const char *data, int size) noexcept;
  static long BioControl(bio_st *bio, int command, long number, void *pointer) noexcept;
  // Throws for a failed SSL call that returned result.
  [[noreturn]] void ThrowFailure(int result, const std::string &doing);

  AVIOContext *transport;
  NetInterrupt &interrupt;
  std::string what;
  int transport_error = 0;  // the AVERROR of the last failed transport call
  bool transport_ended = false;
  std::unique_ptr<ssl_ctx_st, Deleter> context;
  std::unique_ptr<ssl_st, Deleter> ssl;
};
