/*
 * Drives a real icecast2 process for tests: the constructor writes an XML configuration into a
 * temporary folder and starts the server, retrying with new ports, and every readiness check is an
 * authenticated GET of /admin/listmounts through LocalHttpGet. ffmpeg source processes are kept in
 * a map by mount, so starting a mount again replaces its process. Stop drops the sources before
 * the server; Start reruns the same configuration on the same ports. All waits are bounded polls,
 * and failures throw with the tails of the logs.
 */
#include "IcecastServer.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "LoopbackPort.h"

namespace {

// The source password appears both in the configuration and in each ffmpeg source URL; the admin
// pair must match the admin user and password written into the configuration.
constexpr const char *SOURCE_PASSWORD = "tessaret-source";
constexpr const char *ADMIN_CREDENTIALS = "admin:tessaret-admin";

// Standard Base64: every 3 input bytes give 4 digits; a last group of 1 or 2 bytes is padded with
// two or one '='.
std::string Base64(const std::string &text) {
  static const char *digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < text.size(); i += 3) {
    // Each byte is read as unsigned so a char above 127 does not sign-extend into the higher bits.
    uint32_t n = static_cast<uint8_t>(text[i]) << 16;
    if (i + 1 < text.size()) n |= static_cast<uint8_t>(text[i + 1]) << 8;
    if (i + 2 < text.size()) n |= static_cast<uint8_t>(text[i + 2]);
    out += digits[(n >> 18) & 63];
    out += digits[(n >> 12) & 63];
    out += i + 1 < text.size() ? digits[(n >> 6) & 63] : '=';
    out += i + 2 < text.size() ? digits[n & 63] : '=';
  }
  return out;
}

template <typename F>
bool WaitUntil(std::chrono::milliseconds limit, F condition) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // One last check after the deadline, so a condition that becomes true during the final sleep
  // still counts.
  return condition();
}

}  // namespace

std::string UrlEncode(const std::string &text) {
  static const char *hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // A space becomes "%20" and "/" becomes "%2F"; iterating as unsigned char keeps isalnum
    // defined for bytes above 127.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string LocalHttpGet(int port, const std::string &target, int &status, const std::string &credentials) {
  // Cleared first so that every failure path, including a refused connection, leaves status 0.
  status = 0;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  // The 3 s timeouts bound the send and each recv, so a stalled server cannot block the caller for
  // long.
  timeval timeout{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
    std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
    if (!credentials.empty()) request += "Authorization: Basic " + Base64(credentials) + "\r\n";
    request += "\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      ssize_t n;
      // HTTP/1.0 makes the server close after the response, which ends this loop; reading also
      // stops past 1 MiB.
      while (response.size() < (1 << 20) && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        response.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  size_t head_end = response.find("\r\n\r\n");
  // At least 12 bytes guarantees the status digits at offsets 9 to 11 exist: "HTTP/1.0 200 OK"
  // gives 200.
  if (response.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos || response.size() < 12) return {};
  status = std::atoi(response.substr(9, 3).c_str());
  return response.substr(head_end + 4);
}

IcecastServer::IcecastServer(const std::string &_tls_pem) : tls_pem(_tls_pem) {
  config_path = dir / "icecast.xml";
  log_path = dir / "icecast.out";
  const std::string logs = dir / "log";
  const std::string web = dir / "web";
  ::mkdir(logs.c_str(), 0755);
  ::mkdir(web.c_str(), 0755);
  if (::geteuid() == 0) {
    // Icecast refuses to run as root: it changes to its own user, which must be able to
    // reach the folder and write the logs.
    ::chmod(dir.Path().c_str(), 0755);
    passwd *user = ::getpwnam("icecast2");
    group *grp = ::getgrnam("icecast");
    if (!user || !grp) throw std::runtime_error("IcecastServer: user icecast2 or group icecast missing");
    if (::chown(logs.c_str(), user->pw_uid, grp->gr_gid) != 0)
      throw std::runtime_error("IcecastServer: cannot hand the log folder to icecast2");
    owner = "<changeowner><user>icecast2</user><group>icecast</group></changeowner>";
  }
  // A free port may be taken by someone else before Icecast binds it: then try another.
  for (int attempt = 0;; attempt++) {
    port = FreeLoopbackPort();
    // The TLS port is chosen only with a certificate; tls_port stays 0 otherwise.
    if (!tls_pem.empty()) tls_port = FreeLoopbackPort();
    WriteConfig();
    if (StartServer()) return;
    // Three tries, each with fresh ports and a rewritten configuration; the third failure throws
    // with both logs.
    if (attempt == 2)
      throw std::runtime_error("Icecast did not come up: " + LogTail(log_path) +
                               LogTail(dir / "log/error.log"));
  }
}

void IcecastServer::WriteConfig() {
  std::string tls_socket, certificate;
  // Without a certificate neither the TLS listen socket nor the certificate path is written, so
  // only the plain port listens.
  if (!tls_pem.empty()) {
    tls_socket = "<listen-socket><port>" + std::to_string(tls_port) +
                 "</port><bind-address>127.0.0.1</bind-address><ssl>1</ssl></listen-socket>\n";
    certificate = "<ssl-certificate>" + tls_pem + "</ssl-certificate>";
  }
  // Log and web roots are absolute paths in the temporary folder; owner adds the change-owner
  // element only when the constructor ran as root.
  WriteFileText(config_path,
                "<icecast>\n<location>test</location><admin>test@localhost</admin>\n"
                "<limits><clients>200</clients><sources>16</sources><queue-size>524288</queue-size>"
                "<client-timeout>30</client-timeout><header-timeout>15</header-timeout>"
                "<source-timeout>10</source-timeout><burst-on-connect>1</burst-on-connect>"
                "<burst-size>65535</burst-size></limits>\n"
                "<authentication><source-password>" +
                    std::string(SOURCE_PASSWORD) +
                    "</source-password><admin-user>admin</admin-user>"
                    "<admin-password>tessaret-admin</admin-password></authentication>\n"
                    "<hostname>127.0.0.1</hostname>\n"
                    "<listen-socket><port>" +
                    std::to_string(port) + "</port><bind-address>127.0.0.1</bind-address></listen-socket>\n" +
                    tls_socket +
                    "<fileserve>1</fileserve>\n"
                    "<paths><basedir>" +
                    dir.Path() + "</basedir><logdir>" + (dir / "log") + "</logdir><webroot>" + (dir / "web") +
                    "</webroot><adminroot>/usr/share/icecast2/admin</adminroot>" + certificate +
                    "</paths>\n"
                    "<logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog>"
                    "<loglevel>2</loglevel></logging>\n"
                    "<security><chroot>0</chroot>" +
                    owner + "</security>\n</icecast>\n");
}

IcecastServer::~IcecastServer() { Stop(); }

std::string IcecastServer::Url(const std::string &path) const {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

std::string IcecastServer::TlsUrl(const std::string &path, const std::string &host) const {
  return "https://" + host + ":" + std::to_string(tls_port) + path;
}

bool IcecastServer::StartServer() {
  // Each call starts a fresh process; assigning it replaces any earlier server object.
  server = std::make_unique<SpawnedProcess>(std::vector<std::string>{"icecast2", "-c", config_path},
                                            EnvironmentList{}, log_path);
  // Waits up to 10 s for the admin listing to answer 200, stopping early once the process has
  // ended; the result is then checked once more.
  WaitUntil(std::chrono::seconds(10), [&] {
    int status = 0;
    AdminGet("/admin/listmounts", status);
    return status == 200 || !server->Running();
  });
  int status = 0;
  AdminGet("/admin/listmounts", status);
  return status == 200;
}

void IcecastServer::Start() {
  // Its port was free while it was stopped, and can be held for a moment: a client that
  // reconnects all the while may be handed that very port as its own end (a connection to
  // itself, which it drops), or another test program's free-port search may hold it. Such a
  // start ends at once; a few more tries a moment apart outlast it.
  for (int attempt = 0;; attempt++) {
    if (StartServer()) return;
    // Five tries half a second apart; the fifth failure throws.
    if (attempt == 4)
      throw std::runtime_error("Icecast did not come up again: " + LogTail(log_path) +
                               LogTail(dir / "log/error.log"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

void IcecastServer::Stop() {
  // The sources are dropped before the server is terminated.
  sources.clear();
  if (server) server->Terminate();
  server.reset();
}

void IcecastServer::StartSource(const std::string &mount, int kbps, int frequency) {
  // -re makes ffmpeg read the generated tone at its native rate, so the stream arrives in real
  // time.
  std::vector<std::string> argv{
      "ffmpeg",
      "-nostdin",
      "-hide_banner",
      "-loglevel",
      "error",
      "-re",
      "-f",
      "lavfi",
      "-i",
      "sine=frequency=" + std::to_string(frequency) + ":sample_rate=44100",
      "-ac",
      "2",
      "-c:a",
      "libmp3lame",
      "-b:a",
      std::to_string(kbps) + "k",
      "-content_type",
      "audio/mpeg",
      "-f",
      "mp3",
      "icecast://source:" + std::string(SOURCE_PASSWORD) + "@127.0.0.1:" + std::to_string(port) + mount};
  // Assigning replaces any source already on this mount.
  sources[mount] = std::make_unique<SpawnedProcess>(argv, EnvironmentList{}, dir / "source.log");
  bool listed = WaitUntil(std::chrono::seconds(10), [&] {
    // A server just restarted may refuse the very first connection; the source tries again
    // (within the same bound) as a real encoder would.
    if (!sources[mount]->Running())
      sources[mount] = std::make_unique<SpawnedProcess>(argv, EnvironmentList{}, dir / "source.log");
    int status = 0;
    std::string body = AdminGet("/admin/listmounts", status);
    // The mount counts as up once the listing body names it in a mount attribute.
    return body.find("mount=\"" + mount + "\"") != std::string::npos;
  });
  if (!listed)
    throw std::runtime_error("Icecast source " + mount + " did not come up: " + LogTail(dir / "source.log"));
}

void IcecastServer::StopSource(const std::string &mount) { sources.erase(mount); }

void IcecastServer::SetTitle(const std::string &mount, const std::string &title) {
  int status = 0;
  std::string body = AdminGet(
      "/admin/metadata?mount=" + UrlEncode(mount) + "&mode=updinfo&song=" + UrlEncode(title), status);
  // Both a 200 status and Icecast's success marker in the body are required.
  if (status != 200 || body.find("<return>1</return>") == std::string::npos)
    throw std::runtime_error("Icecast refused the title: " + std::to_string(status) + " " + body);
}

int IcecastServer::Listeners(const std::string &mount) {
  int status = 0;
  std::string body = AdminGet("/admin/listclients?mount=" + UrlEncode(mount), status);
  size_t at = body.find("<Listeners>");
  if (status != 200 || at == std::string::npos) return -1;
  // Adding 11 skips the "<Listeners>" tag itself; a missing tag or a non-200 status gives -1.
  return std::atoi(body.c_str() + at + 11);
}

void IcecastServer::WriteWebFile(const std::string &name, const std::string &text) {
  std::string path = dir / ("web/" + name);
  // Mode 0644 lets the server read the file even after it changed to its own user when started as
  // root.
  WriteFileText(path, text);
  ::chmod(path.c_str(), 0644);
}

std::string IcecastServer::AdminGet(const std::string &target, int &status) {
  // Admin requests always go to the plain HTTP port, even with TLS configured.
  return LocalHttpGet(port, target, status, ADMIN_CREDENTIALS);
}
