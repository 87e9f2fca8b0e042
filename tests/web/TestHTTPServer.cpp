// The real server on 127.0.0.1 spoken to over raw sockets: reply bytes, access rules at the
// transport, keep-alive, commands, downloads, start and stop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include "ServerFixture.h"
#include "web/WebFiles.h"

namespace {

using namespace std::chrono_literals;

// User and password of the fixture's admin account, in the form GetRequest takes.
const std::string ADMIN = "admin:adminpw";

TEST_F(ServerTest, UnauthorizedRedirectAndTextRepliesByteForByte) {
  Start();
  const std::string page = "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>";
  // No credentials and no anonymous access: 401 with a Basic challenge, and the length counted
  // from the page.
  EXPECT_EQ(Exchange(port, GetRequest("/")),
            "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/html\r\nContent-Length: " +
                std::to_string(page.size()) +
                "\r\nWWW-Authenticate: Basic realm=\"Vorlisk Tessaret\"\r\nServer: Tessaret\r\n\r\n" + page);
  // An admin asking for "/" is redirected to /index.html with an empty body.
  EXPECT_EQ(Exchange(port, GetRequest("/", ADMIN)),
            "HTTP/1.1 302 Found\r\nContent-Type: text/html\r\nContent-Length: 0\r\nLocation: "
            "/index.html\r\nServer: Tessaret\r\n\r\n");
  // The read-only user may read a name; 6 is the length of "Studio".
  EXPECT_EQ(
      Exchange(port, GetRequest("/ws/slot/0/name", "reader:readpw")),
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\nServer: Tessaret\r\n\r\nStudio");
  // Slot 2 has no title, so the body is empty.
  EXPECT_EQ(Exchange(port, GetRequest("/ws/slot/1/currenttitle", ADMIN)),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nServer: Tessaret\r\n\r\n");
  // A trailing slash does not match the route.
  EXPECT_EQ(Exchange(port, GetRequest("/ws/slot/0/name/", ADMIN)),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 9\r\nServer: "
            "Tessaret\r\n\r\nnot found");
  // The error reply: the failure's message is reason phrase and body.
  const std::string message = "'99999999999999999999' is not a valid integer value";
  // Twenty digits cannot be an integer index.
  EXPECT_EQ(Exchange(port, GetRequest("/ws/slot/99999999999999999999/getfile/1", ADMIN)),
            "HTTP/1.1 501 " + message + "\r\nContent-Type: text/html\r\nContent-Length: " +
                std::to_string(message.size()) + "\r\nServer: Tessaret\r\n\r\n" + message);
}

TEST_F(ServerTest, StaticFilesAndJsonOverTheWire) {
  access.anonymous_access = TWebAccess::ReadOnly;
  Start();
  // The upper-case path is still served, and its bytes must equal the embedded file listed under
  // "/index.html".
  HttpReply page = ParseReply(Exchange(port, GetRequest("/INDEX.HTML")));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html");
  const EmbeddedFile *index = FindEmbedded(WebFileList.Value("/index.html"));
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(page.body, std::string(reinterpret_cast<const char *>(index->data), index->size));
  HttpReply slots = ParseReply(Exchange(port, GetRequest("/ws/slots")));
  EXPECT_EQ(slots.Header("Content-Type"), "application/json");
  // 24 bytes pin the layout: CRLF line breaks, indents of one and two spaces, and "Recording"
  // first, true for Studio.
  EXPECT_EQ(slots.body.substr(0, 24), "[\r\n {\r\n  \"Recording\": tr");
  // Percent-escapes in the path are decoded before routing.
  EXPECT_EQ(ParseReply(Exchange(port, GetRequest("/ws/slot/0/n%61me"))).body, "Studio");
}

// A target in absolute form, which HTTP/1.1 servers must accept, is served by its path and
// query; the host in it does not matter.
TEST_F(ServerTest, AbsoluteFormTargets) {
  access.anonymous_access = TWebAccess::ReadOnly;
  Start();
  const std::string here = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // The cases cover these rules. The scheme is matched in any case, and https with a port is
  // accepted. A target with no path, with or without a query, is the root and gets 302. User info
  // is ignored. A trailing slash still gives 404.
  const Case cases[] = {
      {"http://" + here + "/ws/slot/0/name", 200, "Studio"},
      {"HTTP://example.org/ws/slot/1/name", 200, "Slot 2"},
      {"https://example.org:443/ws/slot/0/n%61me", 200, "Studio"},
      {"http://" + here, 302, ""},
      {"http://" + here + "?x=1", 302, ""},
      {"http://user@" + here + "/ws/slot/0/source", 200, "Line 1"},
      {"http://" + here + "/ws/slot/0/name/", 404, "not found"},
  };
  for (const Case &c : cases) {
    // The Host header says x, unlike every target's host.
    HttpReply r = ParseReply(Exchange(port, "GET " + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // The query of an absolute target reaches the handler.
  host.AddRecording(0, "2010-05-03 14:00:00", 3600, "2010/05/03/2010-05-03-14-00-00.mp3");
  HttpReply events =
      ParseReply(Exchange(port, "GET http://" + here +
                                    "/ws/slot/0/weekcalendarevents?start=2010-5-3&end=2010-5-10 "
                                    "HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The start comes as month/day/year, with its slashes escaped in the JSON.
  EXPECT_NE(events.body.find("\"start\": \"05\\/03\\/2010 14:00:00\""), std::string::npos) << events.body;
}

TEST_F(ServerTest, AccessRulesAtTheTransport) {
  access.anonymous_access = TWebAccess::ReadOnly;
  Start();
  EXPECT_EQ(ParseReply(Exchange(port, GetRequest("/ws/slots"))).status, 200);
  // A wrong password, and a user name that differs only in case, are both refused.
  EXPECT_EQ(ParseReply(Exchange(port, GetRequest("/ws/slots", "admin:wrong"))).status, 401);
  EXPECT_EQ(ParseReply(Exchange(port, GetRequest("/ws/slots", "Admin:adminpw"))).status, 401);
  // Other methods get 200 without body and without an access check.
  for (const char *method : {"PUT", "DELETE", "OPTIONS"}) {
    // These requests carry credentials the HEAD test below finds refused, yet they still get 200.
    HttpReply r = ParseReply(Exchange(
        port, std::string(method) + " /ws/slots HTTP/1.1\r\nHost: x\r\nAuthorization: Basic eDp5\r\n\r\n"));
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, "") << method;
  }
  // HEAD: the handler sets nothing; a refused HEAD gets the 401 headers without the page.
  {
    RawConnection c(port);
    // These Basic credentials are refused, so only the 401 headers come back.
    c.Send("HEAD /index.html HTTP/1.1\r\nHost: x\r\nAuthorization: Basic eDp5\r\n\r\n");
    std::string head = c.ReadReply(5s, true);
    EXPECT_EQ(ParseReply(head).status, 401);
    EXPECT_EQ(ParseReply(head).body, "");
    // Without credentials the read-only anonymous access lets the HEAD through, with length 0.
    EXPECT_EQ(
        ParseReply(Exchange(port, "HEAD /index.html HTTP/1.1\r\nHost: x\r\n\r\n")).Header("Content-Length"),
        "0");
  }
  // Another scheme than Basic: closed without a reply.
  {
    RawConnection c(port);
    c.Send(GetRequest("/ws/slots", "", "Authorization: Bearer abc\r\n"));
    // An empty string means the peer closed before sending any byte.
    EXPECT_EQ(c.ReadUntilClose(5s), "");
  }
  // Credentials that are not base64: a clean 400, then closed.
  {
    RawConnection c(port);
    c.Send(GetRequest("/ws/slots", "", "Authorization: Basic ***not base64***\r\n"));
    HttpReply r = ParseReply(c.ReadReply());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(c.ClosedByPeer(5s));
  }
}

TEST_F(ServerTest, KeepAliveAndPipelining) {
  access.anonymous_access = TWebAccess::ReadOnly;
  Start();
  RawConnection c(port);
  // Three pipelined requests in one send; the replies must come back in the same order.
  c.Send(GetRequest("/ws/slot/0/name") + GetRequest("/ws/slot/1/name") + GetRequest("/ws/slot/0/recording"));
  EXPECT_EQ(ParseReply(c.ReadReply()).body, "Studio");
  EXPECT_EQ(ParseReply(c.ReadReply()).body, "Slot 2");
  // Studio records, so its recording flag reads "1".
  EXPECT_EQ(ParseReply(c.ReadReply()).body, "1");
  // The server echoes Connection: close and then closes.
  c.Send("GET /ws/slot/0/name HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  HttpReply last = ParseReply(c.ReadReply());
  EXPECT_EQ(last.Header("Connection"), "close");
  EXPECT_TRUE(c.ClosedByPeer(5s));
  // HTTP/1.0 closes unless asked to keep alive.
  RawConnection old(port);
  old.Send("GET /ws/slot/0/name HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(ParseReply(old.ReadReply()).Header("Connection"), "keep-alive");
  // Without keep-alive this HTTP/1.0 request is answered and the connection closed.
  old.Send("GET /ws/slot/0/name HTTP/1.0\r\n\r\n");
  EXPECT_EQ(ParseReply(old.ReadReply()).body, "Studio");
  EXPECT_TRUE(old.ClosedByPeer(5s));
}

TEST_F(ServerTest, CommandsArePostedToTheHost) {
  access.anonymous_access = TWebAccess::ReadOnly;
  Start();
  auto post = [&](const std::string &credentials, const std::string &type, const std::string &body,
                  const std::string &path = "/execute") {
    std::string auth;
    if (!credentials.empty()) {
      // The Authorization line is cut out of a GET request built by GetRequest, so the POST
      // carries the same header.
      std::string r = GetRequest("/", credentials);
      size_t a = r.find("Authorization");
      auth = r.substr(a, r.find("\r\n", a) + 2 - a);
    }
    return ParseReply(
        Exchange(port, "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Type: " + type +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  };
  // Command slot numbers count from 1: "SLOT 1" reaches the host as index 0.
  HttpReply r = post(ADMIN, "application/x-www-form-urlencoded", "command=SLOT+1+STOP");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  // A charset parameter does not stop the form from being read.
  post(ADMIN, "application/x-www-form-urlencoded; charset=UTF-8", "command=SLOT+2+START");
  // A text/plain body with percent escapes still gives START for index 0.
  post(ADMIN, "text/plain", "command=SLOT%201%20START");  // raw body, split by the handler
  // A command in the query string of /execute counts too.
  post(ADMIN, "application/x-www-form-urlencoded", "", "/execute?command=SLOT+2+STOP");
  post("", "application/x-www-form-urlencoded", "command=SLOT+1+STOP");              // read-only: nothing
  post(ADMIN, "application/x-www-form-urlencoded", "command=SLOT+1+STOP", "/exec");  // other path
  // Four messages, in order; the read-only post and the /exec post add none.
  std::vector<std::pair<unsigned, int>> expected{
      {WM_SLOT_STOP, 0}, {WM_SLOT_START, 1}, {WM_SLOT_START, 0}, {WM_SLOT_STOP, 1}};
  EXPECT_EQ(host.Posted(), expected);
  // /execute takes only POST; a GET gets 404.
  EXPECT_EQ(ParseReply(Exchange(port, GetRequest("/execute", ADMIN))).status, 404);
}

TEST_F(ServerTest, DownloadsWithAndWithoutRanges) {
  access.anonymous_access = TWebAccess::ReadOnly;
  std::filesystem::create_directories(dir / "studio/2010/05/03");
  // 3 MiB plus 17 bytes, 3145745 in all, filled from a fixed seed so the content repeats between
  // runs.
  std::string data(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 random(7);
  for (char &c : data) c = static_cast<char>(random());
  WriteFileText(dir / "studio/2010/05/03/2010-05-03-14-00-00.mp3", data);
  int64_t id = host.AddRecording(0, "2010-05-03 14:00:00", 3600, "2010/05/03/2010-05-03-14-00-00.mp3");
  Start();
  const std::string path = "/ws/slot/0/getfile/" + std::to_string(id);

  std::string raw = Exchange(port, GetRequest(path));
  HttpReply whole = ParseReply(raw);
  // The header bytes are exact; the download name is the base name of the stored path.
  EXPECT_EQ(raw.substr(0, raw.find("\r\n\r\n") + 4),
            "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: " + std::to_string(data.size()) +
                "\r\nContent-Disposition: attachment; filename=\"2010-05-03-14-00-00.mp3\"\r\nServer: "
                "Tessaret\r\n\r\n");
  EXPECT_TRUE(whole.body == data);

  RawConnection c(port);  // ranges on one kept-alive connection, as a player seeks
  c.Send(GetRequest(path, "", "Range: bytes=1000000-1000009\r\n"));
  HttpReply part = ParseReply(c.ReadReply());
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.reason, "Partial Content");
  // Both ends are inclusive: 1000000 to 1000009 is 10 bytes.
  EXPECT_EQ(part.Header("Content-Range"), "bytes 1000000-1000009/" + std::to_string(data.size()));
  EXPECT_EQ(part.Header("Accept-Ranges"), "bytes");
  EXPECT_EQ(part.Header("Content-Length"), "10");
  EXPECT_TRUE(part.body == data.substr(1000000, 10));
  // An open end runs to the last byte: 3145745 − 2000000 = 1145745 bytes.
  c.Send(GetRequest(path, "", "Range: bytes=2000000-\r\n"));
  HttpReply tail = ParseReply(c.ReadReply());
  EXPECT_EQ(tail.status, 206);
  EXPECT_TRUE(tail.body == data.substr(2000000));
  // A start past the end gives 416, with "*" for the range and the full size.
  c.Send(GetRequest(path, "", "Range: bytes=99999999-\r\n"));
  HttpReply beyond = ParseReply(c.ReadReply());
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.reason, "Requested Range Not Satisfiable");
  EXPECT_EQ(beyond.Header("Content-Range"), "bytes */" + std::to_string(data.size()));
  EXPECT_EQ(beyond.body, "");

  // A HEAD never sends the file.
  RawConnection h(port);
  h.Send("HEAD " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ParseReply(h.ReadReply(5s, true)).status, 200);
}

TEST_F(ServerTest, StartStopAndPorts) {
  EXPECT_FALSE(server.Active());
  // Before any Start, Port reports the default port.
  EXPECT_EQ(server.Port(), DEFAULT_WEB_PORT);
  Start();
  EXPECT_TRUE(server.Active());
  EXPECT_NE(port, 0);
  // Starting a running server does nothing.
  server.Start(1, access);
  EXPECT_EQ(server.Port(), port);

  // A second server on the same port fails with the system's message and stays stopped.
  FakeHost other_host;
  HTTPServer other(other_host);
  other.SetLimits(limits);
  try {
    other.Start(port, access);
    ADD_FAILURE() << "started on a port in use";
  } catch (const std::runtime_error &e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot listen on port " + std::to_string(port) + ": Address already in use");
  }
  EXPECT_FALSE(other.Active());
  // 70000 is above the largest TCP port, 65535.
  EXPECT_THROW(other.Start(70000, access), std::runtime_error);

  // Stop closes idle connections and joins; the port is free again afterwards.
  RawConnection idle(port);
  server.Stop();
  EXPECT_FALSE(server.Active());
  EXPECT_TRUE(idle.ClosedByPeer(5s));
  // Nothing listens after Stop, so connecting throws.
  EXPECT_THROW(RawConnection{port}, std::runtime_error);
  // The same port can be taken again at once.
  server.Start(port, access);
  EXPECT_EQ(server.Port(), port);
  EXPECT_EQ(ParseReply(Exchange(port, GetRequest("/ws/slot/0/name", ADMIN))).body, "Studio");
}

TEST_F(ServerTest, ListensOnIpv6Too) {
  int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // Binding ::1 tells whether this machine has an IPv6 loopback; without one the test is skipped.
  bool has_ipv6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  if (probe >= 0) ::close(probe);
  if (!has_ipv6) GTEST_SKIP() << "no IPv6 loopback on this machine";
  Start();
  // The same port must answer when reached over IPv6.
  RawConnection c(port, true);
  c.Send(GetRequest("/ws/slot/0/name", ADMIN));
  EXPECT_EQ(ParseReply(c.ReadReply()).body, "Studio");
}

TEST_F(ServerTest, ManyClientsAtOnce) {
  access.anonymous_access = TWebAccess::ReadOnly;
  // A recording on 2010-05-03 gives the list request a day with one row.
  host.AddRecording(0, "2010-05-03 14:00:00", 3600, "a.mp3");
  Start();
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; t++)
    clients.emplace_back([&, t] {
      RawConnection c(port);
      for (int i = 0; i < 25; i++) {
        // (i + t) % 2 alternates the two paths on each connection and offsets the pattern between
        // threads.
        std::string path = (i + t) % 2 ? "/ws/slot/0/list/2010/5/3" : "/ws/status";
        c.Send(GetRequest(path));
        if (ParseReply(c.ReadReply()).status == 200) good++;
      }
    });
  for (auto &t : clients) t.join();
  // 8 threads × 25 requests = 200 replies, all expected to be 200.
  EXPECT_EQ(good.load(), 200);
}

}  // namespace
