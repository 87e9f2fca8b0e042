#pragma once
#include <string>
#include <vector>

#include "TempDir.h"

// Certificates for the TLS tests, made by openssl at run time in a temporary folder (no key
// is ever part of the repository): a test authority, and server certificates it signs, each
// a PEM file with the key and the certificate, as Icecast takes them.
class TestCertificates {
 public:
  // Makes the authority. Throws when openssl fails.
  TestCertificates();
  // The authority's certificate (PEM).
  std::string AuthorityFile() const { return dir / "ca.pem"; }
  // A server certificate signed by the authority for the subject-alternative-name entries
  // `names` (for example "IP:127.0.0.1"), valid for a day from now, or, with expired, one
  // whose validity ended a day ago. Returns the PEM file. Throws when openssl fails.
  std::string ServerPem(const std::string &names, bool expired = false);

 private:
  void Run(const std::vector<std::string> &argv);
  TempDir dir;
  int serial = 1;
};

// The store of authorities that the program under test trusts, set through OpenSSL's
// variables SSL_CERT_FILE and SSL_CERT_DIR to a file and an empty folder of the test's own:
// nothing is trusted until a test trusts its authority. Install it from a namespace-scope
// initialiser, before any thread reads the environment.
class TestTrustStore {
 public:
  // Sets the variables once per process and returns the store.
  static TestTrustStore &Install();
  // The store trusts the authority in pem_file, and only it.
  void Trust(const std::string &pem_file);
  // The store trusts nothing.
  void Clear();

 private:
  TestTrustStore();
  TempDir dir;
};
