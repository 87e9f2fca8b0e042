// Bad and hostile clients against the real server: each gets a clean error reply or a closed
// connection, idle and trickling connections time out, and the server goes on answering.
#include <filesystem>
#include <random>
#include <thread>

#include "ServerFixture.h"

namespace {

using namespace std::chrono_literals;

class Robustness : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    access.anonymous_access = TWebAccess::ReadOnly;
  }
  // The server still answers a normal request.
  void ExpectAlive() { EXPECT_EQ(ParseReply(Exchange(port, GetRequest("/ws/slot/0/name"))).body, "Studio"); }
  // Sends bytes; the reply must be status (0: the connection closes without one), and the
  // connection must end afterwards.
  void ExpectRejected(const std::string &bytes, int status) {
    RawConnection c(port);
    c.Send(bytes);
    std::string raw = c.ReadUntilClose(5s);
    EXPECT_EQ(ParseReply(raw).status, status) << testing::PrintToString(bytes.substr(0, 60));
    if (status) {
      EXPECT_EQ(ParseReply(raw).Header("Connection"), "close");
    }
  }
};

TEST_F(Robustness, MalformedRequests) {
  Start();
  const std::pair<std::string, int> cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET\r\n\r\n", 400},
      {"GET / HTTP/9.9\r\n\r\n", 400},
      {"GET / FTP/1.1\r\n\r\n", 400},
      {std::string("\0\x01\x02\xff\r\n\r\n", 8), 400},
      {"GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
      {"GET noslash HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      // Absolute form is taken (see the server tests), but only for http and https with a host.
      {"GET ftp://example.com/index.html HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET http:///index.html HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET http://example.com/ws/../index.html HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET /ws/slot/0/na%zzme HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET /index.html%4 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET /a%00b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET /ws/../index.html HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET /%2e%2e HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"POST /execute HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400},
      {"POST /execute HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nAuthorization: Basic dXNlcjpw=YXNz\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nAuthorization: Digest a=b\r\n\r\n", 0},
  };
  for (const auto &[bytes, status] : cases) ExpectRejected(bytes, status);
  ExpectAlive();
}

TEST_F(Robustness, HeadersAndBodiesOverTheLimits) {
  // The limits of size are under test here, not the time a request may take: a body of 1 MiB
  // read by the sanitized server beside another test program takes longer than the fixture's
  // short timeout, and the server then rightly closes the connection without a reply.
  limits.request_timeout = std::chrono::seconds(30);
  Start();
  ExpectRejected(GetRequest("/ws/slots", "", "X-Big: " + std::string(70 * 1024, 'a') + "\r\n"), 431);
  std::string many;
  for (int i = 0; i < 3000; i++) many += "X-" + std::to_string(i) + ": " + std::string(20, 'b') + "\r\n";
  ExpectRejected(GetRequest("/ws/slots", "", many), 431);
  // A declared length over 1 MiB is refused before the body is read.
  ExpectRejected("POST /execute HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n", 413);
  // A chunked body that grows past the limit.
  {
    RawConnection c(port);
    c.Send("POST /execute HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    std::string chunk = "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
    for (int i = 0; i < 20 && c.Send(chunk); i++) {
    }
    EXPECT_EQ(ParseReply(c.ReadUntilClose(5s)).status, 413);
  }
  // Just below the limits is fine.
  std::string body = "command=" + std::string(1024 * 1024 - 8, 'x');
  HttpReply r = ParseReply(Exchange(port,
                                    "POST /execute HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
                                    "Content-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body));
  EXPECT_EQ(r.status, 200);
  ExpectAlive();
}

TEST_F(Robustness, TwentyDigitNumbersInPaths) {
  Start();
  const std::string big = "99999999999999999999";
  for (const std::string &path : {"/ws/slot/" + big + "/weekcalendarevents",
                                  "/ws/slot/0/list/" + big + "/1/1", "/ws/slot/0/getfile/" + big}) {
    HttpReply r = ParseReply(Exchange(port, GetRequest(path)));
    EXPECT_EQ(r.status, 501) << path;
    EXPECT_EQ(r.body, "'" + big + "' is not a valid integer value") << path;
  }
  EXPECT_EQ(ParseReply(Exchange(port, GetRequest("/ws/slot/" + big + "/name"))).status, 404);
  ExpectAlive();
}

TEST_F(Robustness, RandomGarbageNeverHurtsTheServer) {
  Start();
  std::mt19937 random(12345);
  const std::string alphabet = "GETPOSHAD /?%&=+:\r\n\t\0\x7f\xffHTTP/1.0123456789abcxyz";
  for (int i = 0; i < 200; i++) {
    std::string bytes;
    size_t n = random() % 300;
    for (size_t k = 0; k < n; k++) bytes += alphabet[random() % alphabet.size()];
    if (i % 2) bytes = "GET /" + bytes + " HTTP/1.1\r\nHost: x\r\n\r\n";
    RawConnection c(port);
    c.Send(bytes + "\r\n\r\n");
    std::string raw = c.ReadReply(3s);
    int status = ParseReply(raw).status;
    // Whatever came back is a well-formed reply or nothing at all.
    EXPECT_TRUE(raw.empty() || status >= 200) << testing::PrintToString(bytes);
  }
  ExpectAlive();
}

TEST_F(Robustness, TricklingAndIdleClientsTimeOut) {
  Start();
  // A client that sends one byte every 100 ms would need 4 s for its request.
  std::atomic<bool> trickle_closed{false};
  std::thread trickler([&] {
    RawConnection c(port);
    std::string request = GetRequest("/ws/slot/0/name");
    auto begin = std::chrono::steady_clock::now();
    for (char ch : request) {
      if (!c.Send(std::string(1, ch)) || c.ClosedByPeer(100ms)) {
        trickle_closed = true;
        break;
      }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 4s);
  });
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 200; i++) idle.push_back(std::make_unique<RawConnection>(port));
  // Others are served while those wait.
  for (int i = 0; i < 5; i++) ExpectAlive();
  trickler.join();
  EXPECT_TRUE(trickle_closed);
  // The idle connections are closed once the request timeout (1.5 s) has passed.
  for (auto &c : idle) EXPECT_TRUE(c->ClosedByPeer(5s));
  ExpectAlive();
}

TEST_F(Robustness, ConnectionLimit) {
  limits.max_connections = 20;
  Start();
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 20; i++) held.push_back(std::make_unique<RawConnection>(port));
  // Each held connection is served (and so counted) before the next client comes.
  for (auto &c : held) {
    c->Send(GetRequest("/ws/slot/0/recording"));
    EXPECT_EQ(ParseReply(c->ReadReply()).body, "1");
  }
  RawConnection extra(port);
  EXPECT_TRUE(extra.ClosedByPeer(5s));
  held.clear();
  // Once they are gone, new clients are served again (bounded retry while the server counts down).
  bool served = false;
  for (int i = 0; i < 50 && !served; i++) {
    served = ParseReply(Exchange(port, GetRequest("/ws/slot/0/name"))).body == "Studio";
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

TEST_F(Robustness, ClientsThatAbandonOrStallDownloads) {
  std::filesystem::create_directories(dir / "studio");
  WriteFileText(dir / "studio/big.mp3", std::string(32 * 1024 * 1024, 'x'));
  int64_t id = host.AddRecording(0, "2010-05-03 14:00:00", 3600, "big.mp3");
  Start();
  const std::string path = "/ws/slot/0/getfile/" + std::to_string(id);
  for (int i = 0; i < 5; i++) {  // go away after the first bytes
    RawConnection c(port);
    c.Send(GetRequest(path));
    c.ReadReply(200ms, true);
  }
  // Stalls without reading: the server gives up after the timeout instead of waiting forever.
  RawConnection stalled(port);
  stalled.Send(GetRequest(path));
  std::this_thread::sleep_for(3500ms);
  std::string got = stalled.ReadUntilClose(10s);
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), 32u * 1024 * 1024);
  ExpectAlive();
}

TEST_F(Robustness, StopWhileClientsAreBusy) {
  std::filesystem::create_directories(dir / "studio");
  WriteFileText(dir / "studio/big.mp3", std::string(8 * 1024 * 1024, 'x'));
  int64_t id = host.AddRecording(0, "2010-05-03 14:00:00", 3600, "big.mp3");
  Start();
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; t++)
    clients.emplace_back([&, t] {
      while (!stop) {
        try {
          RawConnection c(port);
          c.Send(GetRequest(t % 2 ? "/ws/slot/0/getfile/" + std::to_string(id) : "/ws/status"));
          c.ReadReply(2s);
        } catch (const std::exception &) {
          // refused once the server has stopped
        }
      }
    });
  std::this_thread::sleep_for(300ms);
  server.Stop();
  EXPECT_FALSE(server.Active());
  stop = true;
  for (auto &t : clients) t.join();
}

}  // namespace
