// Clips through the real server: a body made while it is sent goes out in chunks (HTTP/1.1)
// or until the connection closes (HTTP/1.0), the connection serves the next request after
// it, and a clip that fails half-way ends the connection without the last chunk.
#include <csignal>
#include <filesystem>
#include <fstream>

#include "ServerFixture.h"
#include "ToneBreaks.h"
#include "ToneFiles.h"

namespace {

constexpr int RATE = 44100;

class ClipServer : public ServerTest {
 protected:
  void SetUp() override {
    // As the program does at its start: an encoder that ends before its input does shows as
    // a failed write, not as a signal that ends the process.
    std::signal(SIGPIPE, SIG_IGN);
    ServerTest::SetUp();
    access.anonymous_access = TWebAccess::ReadOnly;
    EncodeToneFile(dir / "studio/a.mp3", 0, 30 * RATE);
    host.AddRecording(0, "2024-01-31 10:00:00", 30, "a.mp3");
    WebSlotStatus s = host.SlotStatus(0);
    s.Format = "mp3";
    host.SetSlot(0, s);
    Start();
  }

  // The decoded seconds of a clip's bytes.
  ToneCheck Check(const std::string &bytes) {
    std::string path = dir / "clip.mp3";
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
    return CheckToneFile(path);
  }

  const std::string range = "/ws/slot/0/clip?from=2024-01-31T10:00:02&to=2024-01-31T10:00:27";
};

TEST_F(ClipServer, AClipIsSentInChunksAndTheConnectionGoesOn) {
  RawConnection c(port);
  ASSERT_TRUE(c.Send(GetRequest(range)));
  HttpReply reply = ParseReply(c.ReadReply(std::chrono::seconds(20)));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(reply.Header("Content-Length"), "<none>");
  EXPECT_EQ(reply.Header("Content-Type"), "audio/mpeg");
  EXPECT_EQ(reply.Header("X-Clip-Seconds"), "25.000");
  std::string data;
  ASSERT_TRUE(DecodeChunked(reply.body, data));
  // The same connection answers the next request at once (an idle connection is closed
  // after the fixture's request timeout, so the clip is checked afterwards); the same range
  // gives the same bytes.
  ASSERT_TRUE(c.Send(GetRequest("/ws/slot/0/name")));
  EXPECT_EQ(ParseReply(c.ReadReply()).body, "Studio");
  ASSERT_TRUE(c.Send(GetRequest(range)));
  std::string again;
  ASSERT_TRUE(DecodeChunked(ParseReply(c.ReadReply(std::chrono::seconds(20))).body, again));
  EXPECT_TRUE(again == data) << "a second fetch differs";
  ToneCheck check = Check(data);
  EXPECT_NEAR(check.seconds, 25.0, 0.001) << Describe(check);
  EXPECT_TRUE(check.breaks.empty()) << Describe(check);
}

TEST_F(ClipServer, Http10GetsTheClipUntilTheConnectionCloses) {
  RawConnection c(port);
  ASSERT_TRUE(c.Send("GET " + range + " HTTP/1.0\r\n\r\n"));
  std::string raw = c.ReadUntilClose(std::chrono::seconds(20));
  HttpReply reply = ParseReply(raw);
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("Transfer-Encoding"), "<none>");
  EXPECT_EQ(reply.Header("Connection"), "close");
  EXPECT_NEAR(Check(reply.body).seconds, 25.0, 0.001);
}

TEST_F(ClipServer, AClipThatFailsHalfWayEndsTheConnectionWithoutTheLastChunk) {
  // An Ogg slot whose encoder writes some bytes, then fails.
  std::string encoder = dir / "failing-encoder.sh";
  WriteFileText(encoder, "#!/bin/sh\nhead -c 200000 /dev/zero\nexit 3\n");
  std::filesystem::permissions(encoder, std::filesystem::perms::owner_all);
  WebSlotStatus s = host.SlotStatus(0);
  s.Format = "ogg";
  s.EncoderFilename = encoder;
  host.SetSlot(0, s);
  RawConnection c(port);
  ASSERT_TRUE(c.Send(GetRequest(range)));
  std::string raw = c.ReadUntilClose(std::chrono::seconds(20));
  HttpReply reply = ParseReply(raw);
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("Transfer-Encoding"), "chunked");
  std::string data;
  EXPECT_FALSE(DecodeChunked(reply.body, data)) << "a complete body after a failure";
  EXPECT_GT(reply.body.size(), 1000u) << "the bytes made before the failure were sent";
}

}  // namespace
