#pragma once
#include <map>
#include <memory>
#include <string>

#include "SpawnedProcess.h"
#include "TempDir.h"

// A real Icecast 2 for the stream tests: started in the constructor in its own temporary
// folder, listening on 127.0.0.1 only (a free port), with its own web root for playlist
// files. Sources are ffmpeg processes that send a sine tone as MP3 in real time; titles
// are set through the admin interface. Every wait is bounded; the constructor and the
// Start... calls throw when the server or a source does not come up. Destruction stops
// the sources and the server and removes the folder.
//
//   IcecastServer icecast;
//   icecast.StartSource("/live.mp3");
//   icecast.SetTitle("/live.mp3", "Artist - Song");
//   ... connect to icecast.Url("/live.mp3") ...
class IcecastServer {
 public:
  // With tls_pem (key and certificate, see TestCertificates) a second port serves the same
  // mounts over TLS with that certificate.
  explicit IcecastServer(const std::string &_tls_pem = "");
  ~IcecastServer();
  IcecastServer(const IcecastServer &) = delete;
  IcecastServer &operator=(const IcecastServer &) = delete;

  int Port() const noexcept { return port; }
  // "http://127.0.0.1:<port>" + path.
  std::string Url(const std::string &path) const;
  // "https://<host>:<tls port>" + path; only with a certificate.
  std::string TlsUrl(const std::string &path, const std::string &host = "127.0.0.1") const;

  // Starts an ffmpeg source client on mount: a sine tone of `frequency` Hz, stereo 44100 Hz
  // MP3 at `kbps`, in real time. Waits until the mount is listed (at most 10 s).
  void StartSource(const std::string &mount, int kbps = 128, int frequency = 440);
  void StopSource(const std::string &mount);
  // Sets the mount's title (the ICY StreamTitle) through /admin/metadata. Throws when
  // Icecast refuses it.
  void SetTitle(const std::string &mount, const std::string &title);
  // The number of listeners connected to mount (from /admin/listclients), -1 on error.
  int Listeners(const std::string &mount);
  // Writes a file into the web root, served as "/" + name.
  void WriteWebFile(const std::string &name, const std::string &text);

  // Stops the sources and the server (SIGTERM); Start starts the server again on the same
  // port. Sources must be started again after it.
  void Stop();
  void Start();

  const std::string &LogFile() const noexcept { return log_path; }

 private:
  // Writes the configuration for the current ports.
  void WriteConfig();
  // Starts the server process; false when it ended before it answered.
  bool StartServer();
  // GET on the server with the admin's credentials; the body, and the status in `status`.
  std::string AdminGet(const std::string &target, int &status);

  TempDir dir;
  int port = 0;
  int tls_port = 0;
  std::string tls_pem;
  std::string owner;  // the <changeowner> element when running as root
  std::string config_path;
  std::string log_path;
  std::unique_ptr<SpawnedProcess> server;
  std::map<std::string, std::unique_ptr<SpawnedProcess>> sources;
};

// A minimal blocking HTTP/1.0 GET on 127.0.0.1:port (3 s timeouts); returns the body and
// sets `status` (0 when there was no valid answer). `credentials` "user:password" adds
// Basic authentication.
std::string LocalHttpGet(int port, const std::string &target, int &status,
                         const std::string &credentials = "");
// Percent-encodes everything but letters, digits and "-._~".
std::string UrlEncode(const std::string &text);
