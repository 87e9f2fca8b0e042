/*
 * Runs openssl as a child process to make a throwaway certificate authority in a temporary folder,
 * then server PEM files that it signs, and points OpenSSL's trust variables at a file of the
 * test's own that starts empty. Every signing step reads ca.pem and ca.key, which only the
 * constructor writes. ServerPem writes an extension file, a key and a request, signs them with the
 * next serial, and joins the key and the certificate into one PEM.
 */
#include "TestCertificates.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "SpawnedProcess.h"

TestCertificates::TestCertificates() {
  Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
       "/CN=Tessaret Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
       "keyUsage=critical,keyCertSign,cRLSign", "-keyout", dir / "ca.key", "-out", dir / "ca.pem"});
}

void TestCertificates::Run(const std::vector<std::string> &argv) {
  SpawnedProcess openssl(argv, {}, dir / "openssl.log");
  // A run that outlasts 30 seconds, ends by a signal or exits non-zero is a failure, and the
  // exception carries the tail of openssl.log.
  if (!openssl.WaitFor(std::chrono::seconds(30)) || !WIFEXITED(openssl.Status()) ||
      WEXITSTATUS(openssl.Status()) != 0)
    throw std::runtime_error("openssl failed: " + LogTail(dir / "openssl.log"));
}

std::string TestCertificates::ServerPem(const std::string &names, bool expired) {
  // The stem uses serial before the increment below, so the first call writes server1.* signed
  // with serial 2, and every call gets fresh file names.
  const std::string name = "server" + std::to_string(serial);
  const std::string key = dir / (name + ".key"), request = dir / (name + ".csr"),
                    certificate = dir / (name + ".crt");
  WriteFileText(dir / (name + ".ext"), "subjectAltName=" + names + "\nextendedKeyUsage=serverAuth\n");
  Run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Tessaret test server", "-keyout", key,
       "-out", request});
  // A negative validity ends the certificate a day before it was made.
  Run({"openssl", "x509", "-req", "-in", request, "-CA", dir / "ca.pem", "-CAkey", dir / "ca.key",
       "-set_serial", std::to_string(++serial), "-days", expired ? "-1" : "1", "-extfile",
       dir / (name + ".ext"), "-out", certificate});
  const std::string pem = dir / (name + ".pem");
  WriteFileText(pem, ReadFileText(key) + ReadFileText(certificate));
  // Icecast reads it as its own user.
  ::chmod(dir.Path().c_str(), 0755);
  ::chmod(pem.c_str(), 0644);
  return pem;
}

TestTrustStore::TestTrustStore() {
  ::mkdir((dir / "certs").c_str(), 0755);
  Clear();
  ::setenv("SSL_CERT_FILE", (dir / "trusted.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", (dir / "certs").c_str(), 1);
}

TestTrustStore &TestTrustStore::Install() {
  static TestTrustStore store;
  return store;
}

void TestTrustStore::Trust(const std::string &pem_file) {
  WriteFileText(dir / "trusted.pem", ReadFileText(pem_file));
}

void TestTrustStore::Clear() { WriteFileText(dir / "trusted.pem", ""); }
