#pragma once
// What the slots and the program may ask of an internet stream beyond bass.h: the check of
// https certificates, and the faults that the slot's log should explain.

#include <string>
#include <vector>

#include "audio/bass.h"

// Whether https connections check the server's certificate: against the system's store of
// authorities (Debian's ca-certificates; the variables SSL_CERT_FILE and SSL_CERT_DIR name
// another) and against the host name or address of the stream's address. On unless the
// program switches it off for all its streams. Any thread.
void SetStreamCertificateCheck(bool check) noexcept;
bool StreamCertificateCheck() noexcept;

// What connecting a stream told beyond its handle and error code.
struct StreamConnectReport {
  // Why connecting failed, when the log should say it: broken chunk framing, a refused
  // certificate with its reason ("certificate of HOST refused: certificate has expired
  // (ADDRESS)"), a failed TLS handshake, a transfer coding the client cannot take. Empty
  // after success and after ordinary failures (refused, timed out, not audio), whose error
  // code tells enough.
  std::string fault;
  // The https addresses reached without checking their certificates.
  std::vector<std::string> unchecked;
};

// BASS_StreamCreateURL with this stream's own certificate check: check_certificates false
// connects https addresses without checking them (so does StreamCertificateCheck() false,
// for every stream). Fills report. Returns 0 on failure, with the error code set.
HSTREAM StreamCreateURLChecked(const char *url, DWORD flags, DOWNLOADPROC *proc, void *user,
                               bool check_certificates, StreamConnectReport &report);

// The fault that ended an internet stream's download, when the log should say it (broken
// chunk framing, a connection closed inside a chunk, a TLS error); empty while the download
// runs, after an ordinary end (the server closed, a timeout) and for an unknown handle.
// Any thread; never throws.
std::string StreamEndFault(HSTREAM handle) noexcept;
