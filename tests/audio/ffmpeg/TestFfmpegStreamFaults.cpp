// The internet stream against a fault-injecting server of the tests' own: refusals and
// their error codes, timeouts, garbage, cut-off and stalled streams, ICY metadata at its
// edges, redirects and playlists, chunked bodies and their broken framing, the download's
// pace and the stream's end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "FaultHttpServer.h"
#include "LoopbackPort.h"
#include "StreamTestSupport.h"
#include "audio/StreamStatus.h"
#include "audio/bass.h"

namespace {

using namespace std::chrono_literals;
using Reply = FaultHttpServer::Reply;

constexpr DWORD FLAGS = BASS_SAMPLE_FLOAT | BASS_STREAM_RESTRATE | BASS_STREAM_DECODE;
// ffmpeg's sine source is mono at 1/8; made stereo, each side gets it 3 dB lower.
constexpr float STEREO_TONE_PEAK = 0.125f * 0.70710678f;

Reply Audio(const std::string &body, std::vector<std::string> fields = {"Content-Type: audio/mpeg"}) {
  Reply reply;
  reply.head = FaultHttpServer::Head("200 OK", fields);
  reply.body = body;
  return reply;
}

// A reply of a head alone.
Reply Answer(const std::string &head) {
  Reply reply;
  reply.head = head;
  return reply;
}

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char &c : bytes) c = static_cast<char>(random());
  return bytes;
}

class StreamFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    BASS_SetConfig(BASS_CONFIG_NET_PLAYLIST, 1);
    ToneMp3();
  }
  void TearDown() override { BASS_SetConfig(BASS_CONFIG_NET_PLAYLIST, 1); }
};

TEST_F(StreamFaults, BadAddressesAndAnswersFailWithTheirCodes) {
  const std::string &mp3 = ToneMp3();
  FaultHttpServer server([&](const std::string &target) -> Reply {
    if (target == "/404") return Answer(FaultHttpServer::Head("404 Not Found"));
    if (target == "/500") return Answer(FaultHttpServer::Head("500 Internal Server Error"));
    if (target == "/loop") return Answer(FaultHttpServer::Head("302 Found", {"Location: /loop"}));
    if (target == "/nowhere") return Answer(FaultHttpServer::Head("301 Moved"));
    if (target == "/ftp") return Answer(FaultHttpServer::Head("302 Found", {"Location: ftp://127.0.0.1/x"}));
    if (target == "/notHTTP") return Answer("SSH-2.0-OpenSSH_9.2\r\n\r\n");
    if (target == "/hugehead") return Answer("HTTP/1.0 200 OK\r\nX: " + std::string(40000, 'a') + "\r\n\r\n");
    if (target == "/empty") return Audio("");
    if (target == "/garbage") return Audio(RandomBytes(1 << 20, 1));
    if (target == "/html")
      return Audio("<html><body>Radio offline</body></html>", {"Content-Type: text/html"});
    if (target == "/headonly") return Audio(mp3.substr(0, 417));
    if (target == "/gzip")
      return Audio(ChunkedBody(mp3.substr(0, 20000), 4000), {"Transfer-Encoding: gzip, chunked"});
    Reply endless = Audio(RandomBytes(65536, 2));
    endless.repeat = true;
    return endless;  // "/endlessgarbage"
  });
  const std::pair<std::string, int> cases[] = {
      {"", BASS_ERROR_FILEOPEN},
      {"   ", BASS_ERROR_FILEOPEN},
      {"no address at all", BASS_ERROR_FILEOPEN},
      {"ftp://127.0.0.1/x", BASS_ERROR_FILEOPEN},
      {"file:///etc/passwd", BASS_ERROR_FILEOPEN},
      {"http://127.0.0.1:99999/", BASS_ERROR_FILEOPEN},
      {"http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/", BASS_ERROR_NONET},
      {server.Url("/404"), BASS_ERROR_FILEOPEN},
      {server.Url("/500"), BASS_ERROR_FILEOPEN},
      {server.Url("/loop"), BASS_ERROR_FILEOPEN},
      {server.Url("/nowhere"), BASS_ERROR_FILEOPEN},
      {server.Url("/ftp"), BASS_ERROR_FILEOPEN},
      {server.Url("/notHTTP"), BASS_ERROR_FILEOPEN},
      {server.Url("/hugehead"), BASS_ERROR_FILEOPEN},
      {server.Url("/empty"), BASS_ERROR_ENDED},
      {server.Url("/garbage"), BASS_ERROR_FILEFORM},
      {server.Url("/endlessgarbage"), BASS_ERROR_FILEFORM},
      {server.Url("/html"), BASS_ERROR_FILEFORM},
      {server.Url("/headonly"), BASS_ERROR_FILEFORM},
      {server.Url("/gzip"), BASS_ERROR_FILEFORM},
  };
  for (const auto &[url, code] : cases) {
    SCOPED_TRACE(url);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(BASS_StreamCreateURL(url.c_str(), 0, FLAGS, nullptr, nullptr), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), code);
    EXPECT_LT(SecondsSince(start), 3.0);
  }
  EXPECT_EQ(BASS_StreamCreateURL(nullptr, 0, FLAGS, nullptr, nullptr), 0u);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FILEOPEN);
  // The loop was followed MAX_REDIRECTS times and then given up.
  int loops = 0;
  for (const std::string &request : server.Requests()) loops += request.rfind("GET /loop ", 0) == 0;
  EXPECT_EQ(loops, 9);
}

TEST_F(StreamFaults, ServersThatDoNotAnswerTimeOut) {
  const std::string &mp3 = ToneMp3();
  FaultHttpServer server([&](const std::string &target) {
    Reply reply;
    if (target == "/silent") {
      reply.silent = true;
    } else {
      reply = Audio(target == "/stall" ? mp3.substr(0, 4000) : "");
      reply.hang = true;
    }
    return reply;
  });
  // The three at once, as three slots would try them: each times out on its own.
  const char *targets[] = {"/silent", "/headonly", "/stall"};
  std::vector<std::thread> threads;
  std::vector<int> codes(3, 0);
  std::vector<double> seconds(3, 0.0);
  for (size_t i = 0; i < 3; i++) {
    threads.emplace_back([&, i] {
      auto start = std::chrono::steady_clock::now();
      HSTREAM stream = BASS_StreamCreateURL(server.Url(targets[i]).c_str(), 0, FLAGS, nullptr, nullptr);
      codes[i] = stream ? BASS_OK : BASS_ErrorGetCode();
      seconds[i] = SecondsSince(start);
    });
  }
  for (std::thread &t : threads) t.join();
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(targets[i]);
    EXPECT_EQ(codes[i], BASS_ERROR_TIMEOUT);
    EXPECT_GT(seconds[i], 4.0);
    EXPECT_LT(seconds[i], 7.0);
  }
}

TEST_F(StreamFaults, RedirectsAndPlaylistsLeadToTheStream) {
  const std::string &mp3 = ToneMp3();
  FaultHttpServer *self = nullptr;
  FaultHttpServer server([&](const std::string &target) {
    if (target == "/a") return Answer(FaultHttpServer::Head("302 Found", {"Location: /b"}));
    if (target == "/b")
      return Answer(FaultHttpServer::Head("307 Temporary", {"Location: " + self->Url("/live")}));
    if (target == "/radio.pls")
      return Audio("[playlist]\nNumberOfEntries=2\nFile2=/wrong\nFile1=" + self->Url("/list.m3u") + "\n",
                   {"Content-Type: audio/x-scpls"});
    if (target == "/list.m3u")
      return Audio("#EXTM3U\n#EXTINF:-1,Radio\nlive\n", {"Content-Type: audio/x-mpegurl"});
    if (target == "/self.m3u") return Audio("self.m3u\n", {"Content-Type: audio/x-mpegurl"});
    if (target == "/keepalive.m3u") {
      // A server that keeps the connection open after a body of known length.
      std::string list = "/live\n";
      Reply reply =
          Audio(list, {"Content-Type: audio/x-mpegurl", "Content-Length: " + std::to_string(list.size())});
      reply.hang = true;
      return reply;
    }
    if (target == "/empty.pls")
      return Audio("[playlist]\nNumberOfEntries=0\n", {"Content-Type: audio/x-scpls"});
    if (target == "/chunked.pls") {
      // In chunks of 7 bytes with extensions and a trailer, and a Content-Length that a
      // chunked body overrides.
      std::string list = "[playlist]\nFile1=" + self->Url("/chunked.m3u") + "\n";
      std::string body;
      for (size_t at = 0; at < list.size(); at += 7)
        body +=
            std::to_string(std::min<size_t>(7, list.size() - at)) + ";n=1\r\n" + list.substr(at, 7) + "\r\n";
      body += "0\r\nX-Trailer: 1\r\n\r\n";
      Reply reply =
          Audio(body, {"Content-Type: audio/x-scpls", "Transfer-Encoding: chunked", "Content-Length: 5"});
      reply.hang = true;  // the final chunk ends the body, not the connection
      return reply;
    }
    if (target == "/chunked.m3u") {
      Reply reply =
          Audio("#EXTM3U\n/chunked.mp3\n", {"Content-Type: audio/x-mpegurl", "Transfer-Encoding: chunked"});
      reply.chunk_size = 3;
      return reply;
    }
    if (target == "/chunked.mp3") {
      Reply reply = Audio(mp3.substr(0, 200000), {"Content-Type: audio/mpeg", "Transfer-Encoding: Chunked"});
      reply.chunk_size = 3000;
      return reply;
    }
    return Audio(mp3.substr(0, 200000));
  });
  self = &server;
  for (const char *target : {"/a", "/radio.pls", "/keepalive.m3u", "/chunked.pls"}) {
    SCOPED_TRACE(target);
    auto start = std::chrono::steady_clock::now();
    HSTREAM stream = BASS_StreamCreateURL(server.Url(target).c_str(), 0, FLAGS, nullptr, nullptr);
    ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
    EXPECT_LT(SecondsSince(start), 1.0);
    StreamPlayer player(stream);
    EXPECT_TRUE(player.ReadUntil([&] { return player.frames > 44100; }, 5s));
    BASS_StreamFree(stream);
  }
  EXPECT_EQ(BASS_StreamCreateURL(server.Url("/self.m3u").c_str(), 0, FLAGS, nullptr, nullptr), 0u);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FILEOPEN);
  EXPECT_EQ(BASS_StreamCreateURL(server.Url("/empty.pls").c_str(), 0, FLAGS, nullptr, nullptr), 0u);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FILEFORM);
  // Without the option a playlist is not a stream.
  BASS_SetConfig(BASS_CONFIG_NET_PLAYLIST, 0);
  EXPECT_EQ(BASS_StreamCreateURL(server.Url("/radio.pls").c_str(), 0, FLAGS, nullptr, nullptr), 0u);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FILEFORM);
}

TEST_F(StreamFaults, EveryMetadataBlockArrivesByteExactWithItsSync) {
  // One block per 80000 bytes (5 s of audio): more than the stream buffers ahead of its
  // reader, so every block reaches the reader in a read of its own. Read at ten times
  // real time, the blocks are half a second apart, more than the syncs' least interval.
  const size_t metaint = 80000;
  std::string binary = "StreamTitle='";
  for (int c = 1; c < 256; c++) binary += static_cast<char>(c);
  binary += "';";
  const std::vector<std::string> blocks = {
      "StreamTitle='Artist A - Song A';StreamUrl='';",
      "StreamTitle='Artist A - Song A';StreamUrl='';",  // repeated: a sync of its own
      "",                                               // no metadata here: no sync
      "StreamTitle='Line one\r\nline \"two\"';",
      binary,
      std::string(255 * 16, 'x'),
      "StreamUrl='http://radio.example/';",
  };
  std::string audio;
  while (audio.size() < metaint * (blocks.size() + 1)) audio += ToneMp3(2, 20);
  audio.resize(metaint * (blocks.size() + 1) + 5000);
  std::string body = IcyBody(audio, metaint, blocks);
  FaultHttpServer server([&](const std::string &) {
    return Audio(body, {"Content-Type: audio/mpeg", "icy-metaint: " + std::to_string(metaint)});
  });
  DownloadLog log;
  HSTREAM stream = BASS_StreamCreateURL(server.Url("/live").c_str(), 0, FLAGS, &DownloadLog::Proc, &log);
  ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
  EXPECT_EQ(BASS_ChannelGetTags(stream, BASS_TAG_META), nullptr);  // nothing yet
  {
    StreamPlayer player(stream);
    ASSERT_TRUE(player.ReadUntil([&] { return player.ends > 0; }, 30s, 20ms));
    std::vector<std::string> expected;
    for (const std::string &b : blocks)
      if (!b.empty()) expected.push_back(b);
    EXPECT_EQ(player.metadata, expected);
    EXPECT_EQ(player.ends, 1);
    EXPECT_EQ(BASS_ChannelGetTags(stream, BASS_TAG_META), blocks.back());
    // The whole body was downloaded, and the final call came once its audio was read.
    EXPECT_TRUE(player.ReadUntil([&] { return log.final_calls.load() > 0; }, 3s));
    EXPECT_EQ(log.bytes.load(), body.size());
    EXPECT_EQ(log.final_calls.load(), 1);
  }
  BASS_StreamFree(stream);
  // The request asked for the metadata.
  ASSERT_FALSE(server.Requests().empty());
  EXPECT_NE(server.Requests()[0].find("Icy-MetaData: 1\r\n"), std::string::npos);
}

TEST_F(StreamFaults, MetadataFloodIsMerged) {
  // A block of the largest size after every 16 bytes of audio: the syncs come at most four
  // times a second and show the last block.
  std::string audio = ToneMp3(2, 4);
  std::vector<std::string> blocks;
  for (size_t i = 0; i * 16 < audio.size(); i++)
    blocks.push_back("StreamTitle='" + std::to_string(i) + std::string(4000, 'x') + "';");
  std::string body = IcyBody(audio, 16, blocks);
  FaultHttpServer server([&](const std::string &) {
    return Audio(body, {"Content-Type: audio/mpeg", "icy-metaint: 16"});
  });
  HSTREAM stream = BASS_StreamCreateURL(server.Url("/flood").c_str(), 0, FLAGS, nullptr, nullptr);
  ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
  StreamPlayer player(stream);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(player.ReadUntil([&] { return player.ends > 0; }, 20s, 20ms));
  double seconds = SecondsSince(start);
  EXPECT_NEAR(player.frames / 44100.0, 4.0, 0.2);
  // Blocks taken while connecting raise nothing (no handler was set yet); the flood after
  // them comes merged.
  EXPECT_GE(player.metadata.size(), 1u);
  EXPECT_LE(player.metadata.size(), static_cast<size_t>(seconds * 4) + 2);
  // The last sync shows the last block, byte for byte.
  ASSERT_FALSE(player.metadata.empty());
  EXPECT_EQ(player.metadata.back(), blocks[audio.size() / 16 - 1]);
  BASS_StreamFree(stream);
}

TEST_F(StreamFaults, ChunkedBodyGivesExactlyItsData) {
  // A whole body in chunks of odd sizes (its final chunk ends it, though the connection stays
  // open), and ICY metadata whose interval counts the data across the chunks.
  const std::string audio = ToneMp3().substr(0, 3 * 16000);
  const size_t metaint = 5000;
  std::vector<std::string> titles;
  for (int i = 0; i < 9; i++) titles.push_back("StreamTitle='Song " + std::to_string(i) + "';");
  const std::string icy = IcyBody(audio, metaint, titles);
  FaultHttpServer server([&](const std::string &target) {
    Reply reply = target == "/icy" ? Audio(icy, {"Transfer-Encoding: chunked", "icy-metaint: 5000"})
                                   : Audio(audio, {"Transfer-Encoding: chunked"});
    reply.chunk_size = target == "/icy" ? 1021 : 3000;
    reply.hang = true;
    return reply;
  });
  for (const char *target : {"/plain", "/icy"}) {
    SCOPED_TRACE(target);
    DownloadLog log;
    HSTREAM stream = BASS_StreamCreateURL(server.Url(target).c_str(), 0, FLAGS, &DownloadLog::Proc, &log);
    ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
    StreamPlayer player(stream);
    // The end comes with the final chunk, well before the read timeout.
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(player.ReadUntil([&] { return player.ends > 0 && log.final_calls > 0; }, 10s));
    EXPECT_LT(SecondsSince(start), 3.0);
    EXPECT_NEAR(player.frames / 44100.0, 3.0, 0.1);
    EXPECT_NEAR(player.peak_left, STEREO_TONE_PEAK, 0.01);
    // The download got the body's data, not its framing.
    EXPECT_EQ(log.bytes.load(), target == std::string("/icy") ? icy.size() : audio.size());
    if (target == std::string("/icy")) {
      ASSERT_FALSE(player.metadata.empty());
      EXPECT_EQ(player.metadata.back(), titles.back());
    }
    EXPECT_EQ(StreamEndFault(stream), "");
    BASS_StreamFree(stream);
  }
}

TEST_F(StreamFaults, BrokenChunkFramingEndsTheStreamAfterItsData) {
  // Two seconds of audio in good chunks, then the fault; nothing after it reaches the
  // download procedure or the decoder.
  const std::string audio = ToneMp3().substr(0, 32000);
  const std::string good = ChunkedBody(audio, 3000, false);
  const std::string garbage = ToneMp3().substr(40000, 20000);
  struct Case {
    std::string target, tail, fault;
    bool cut;  // the server closes after the tail
  };
  const Case cases[] = {
      {"/badhex", "zz\r\n" + garbage, "bad chunk size (byte 0x7A)", false},
      {"/huge", "fffffffff\r\n" + garbage, "chunk size beyond 16 MiB", false},
      {"/overrun", "10\r\n" + garbage.substr(0, 16) + "X" + garbage,
       "chunk data not followed by a line end (byte 0x58)", false},
      {"/cut", "4000\r\n" + garbage.substr(0, 1000), "connection closed inside a chunk", true},
  };
  FaultHttpServer server([&](const std::string &target) {
    for (const Case &c : cases)
      if (c.target == target) {
        Reply reply = Audio(good + c.tail, {"Content-Type: audio/mpeg", "Transfer-Encoding: chunked"});
        reply.hang = !c.cut;
        return reply;
      }
    return Answer(FaultHttpServer::Head("404 Not Found"));
  });
  for (const Case &c : cases) {
    SCOPED_TRACE(c.target);
    DownloadLog log;
    HSTREAM stream = BASS_StreamCreateURL(server.Url(c.target).c_str(), 0, FLAGS, &DownloadLog::Proc, &log);
    ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
    StreamPlayer player(stream);
    ASSERT_TRUE(player.ReadUntil([&] { return player.ends > 0 && log.final_calls > 0; }, 10s));
    uint64_t data = audio.size() + (c.target == "/overrun" ? 16 : c.target == "/cut" ? 1000 : 0);
    EXPECT_EQ(log.bytes.load(), data);
    EXPECT_NEAR(player.frames / 44100.0, 2.0, 0.15);
    std::string fault = StreamEndFault(stream);
    EXPECT_EQ(fault.rfind("broken chunked transfer from " + server.Url(c.target) + ": " + c.fault, 0), 0u)
        << fault;
    BASS_StreamFree(stream);
  }
  // Broken from the first byte: the stream is not created, and the report says why.
  FaultHttpServer unchunked(
      [&](const std::string &) { return Audio(ToneMp3().substr(0, 20000), {"Transfer-Encoding: chunked"}); });
  StreamConnectReport report;
  EXPECT_EQ(StreamCreateURLChecked(unchunked.Url("/live").c_str(), FLAGS, nullptr, nullptr, true, report),
            0u);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FILEOPEN);
  EXPECT_EQ(
      report.fault.rfind("broken chunked transfer from " + unchunked.Url("/live") + ": bad chunk size", 0),
      0u)
      << report.fault;
}

TEST_F(StreamFaults, CutOffMidFrameEndsAfterItsAudio) {
  // 3 seconds of audio cut inside a frame; the end comes once all of it was read.
  std::string cut = ToneMp3().substr(0, 3 * 16000 + 211);
  FaultHttpServer server([&](const std::string &) { return Audio(cut); });
  DownloadLog log;
  HSTREAM stream = BASS_StreamCreateURL(server.Url("/cut").c_str(), 0, FLAGS, &DownloadLog::Proc, &log);
  ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
  StreamPlayer player(stream);
  ASSERT_TRUE(player.ReadUntil([&] { return player.ends > 0 && log.final_calls > 0; }, 10s));
  EXPECT_NEAR(player.frames / 44100.0, 3.0, 0.15);
  EXPECT_EQ(player.ends, 1);
  EXPECT_EQ(log.final_calls.load(), 1);
  EXPECT_EQ(log.bytes.load(), cut.size());
  EXPECT_NEAR(player.peak_left, STEREO_TONE_PEAK, 0.01);
  BASS_StreamFree(stream);
}

TEST_F(StreamFaults, StalledServerEndsTheStreamAfterTheReadTimeout) {
  std::string start = ToneMp3().substr(0, 2 * 16000);
  FaultHttpServer server([&](const std::string &) {
    Reply reply = Audio(start);
    reply.hang = true;
    return reply;
  });
  DownloadLog log;
  HSTREAM stream = BASS_StreamCreateURL(server.Url("/stall").c_str(), 0, FLAGS, &DownloadLog::Proc, &log);
  ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
  StreamPlayer player(stream);
  auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(player.ReadUntil([&] { return log.final_calls > 0 && player.ends > 0; }, 12s, 20ms));
  double seconds = SecondsSince(begin);
  EXPECT_GT(seconds, 4.0);
  EXPECT_LT(seconds, 8.0);
  EXPECT_EQ(player.ends, 1);
  BASS_StreamFree(stream);
}

TEST_F(StreamFaults, FreeingIsPromptWhateverTheDownloadWaitsFor) {
  const std::string &mp3 = ToneMp3();
  FaultHttpServer server([&](const std::string &target) {
    Reply reply = Audio(target == "/stall" ? mp3.substr(0, 20000) : mp3);
    reply.hang = target == "/stall";
    reply.repeat = target == "/fast";
    return reply;
  });
  for (const char *target : {"/stall", "/fast"}) {
    SCOPED_TRACE(target);
    DownloadLog log;
    HSTREAM stream = BASS_StreamCreateURL(server.Url(target).c_str(), 0, FLAGS, &DownloadLog::Proc, &log);
    ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
    // Nobody reads: the download comes to wait for the network (stall) or for room (fast).
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (server.BytesSent() < 20000 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    ASSERT_GE(server.BytesSent(), 20000u);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(BASS_StreamFree(stream));
    // A wait that is not cut short lasts the read timeout (10 s); the bound leaves a loaded
    // machine its room.
    EXPECT_LT(SecondsSince(start), 2.0);
    EXPECT_EQ(log.final_calls.load(), 0);
    EXPECT_FALSE(BASS_StreamFree(stream));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
  }
}

TEST_F(StreamFaults, DownloadKeepsPaceWithTheReader) {
  // The server sends as fast as it can, without end.
  FaultHttpServer server([&](const std::string &) {
    Reply reply = Audio(ToneMp3());
    reply.repeat = true;
    return reply;
  });
  DownloadLog log;
  HSTREAM stream = BASS_StreamCreateURL(server.Url("/fast").c_str(), 0, FLAGS, &DownloadLog::Proc, &log);
  ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
  // Without a reader the download stops once the buffer is full: about two seconds of audio
  // (16000 bytes a second) and what is in flight, not the megabytes the server offers.
  std::this_thread::sleep_for(2s);
  uint64_t idle = log.bytes.load();
  EXPECT_LT(idle, 120000u);
  // Read in real time for three seconds: the download follows at the stream's own rate.
  StreamPlayer player(stream);
  auto start = std::chrono::steady_clock::now();
  while (SecondsSince(start) < 3.0) {
    player.Read(882);
    std::this_thread::sleep_for(20ms);
  }
  double downloaded_seconds = (log.bytes.load() - idle) / 16000.0;
  EXPECT_GT(downloaded_seconds, 2.0);
  EXPECT_LT(downloaded_seconds, 6.0);
  BASS_StreamFree(stream);
}

TEST_F(StreamFaults, MonoStreamFillsBothSidesAtFullLevel) {
  FaultHttpServer server([&](const std::string &) { return Audio(ToneMp3(1, 4)); });
  HSTREAM stream = BASS_StreamCreateURL(server.Url("/mono").c_str(), 0, FLAGS, nullptr, nullptr);
  ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
  StreamPlayer player(stream);
  ASSERT_TRUE(player.ReadUntil([&] { return player.ends > 0; }, 10s));
  EXPECT_NEAR(player.frames / 44100.0, 4.0, 0.15);
  EXPECT_NEAR(player.peak_left, 0.125, 0.01);
  EXPECT_NEAR(player.peak_right, 0.125, 0.01);
  EXPECT_EQ(player.max_side_difference, 0.0f);
  BASS_StreamFree(stream);
}

}  // namespace
