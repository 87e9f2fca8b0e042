// The slot's stream input against the tests' own fault-injecting server: titles through
// UpdateTitle, the cue sheet they build, error texts and retries for bad addresses and
// answers, reconnecting after the end, closing at any moment, chunked streams recorded as
// cleanly as plain ones, and broken chunk framing logged and reconnected.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>

#include "FaultHttpServer.h"
#include "LoopbackPort.h"
#include "SlotTestSupport.h"
#include "StreamTestSupport.h"
#include "ToneBreaks.h"
#include "base/MsClock.h"
#include "slots/CueSheet.h"

namespace {

using namespace std::chrono_literals;
using Reply = FaultHttpServer::Reply;

Reply Audio(const std::string &body, std::vector<std::string> fields = {"Content-Type: audio/mpeg"}) {
  Reply reply;
  reply.head = FaultHttpServer::Head("200 OK", fields);
  reply.body = body;
  return reply;
}

// An endless 128 kbit/s stream in real time: the tone again and again.
Reply LiveAudio(const std::string &mp3, std::vector<std::string> fields = {"Content-Type: audio/mpeg"}) {
  Reply reply = Audio(mp3, std::move(fields));
  reply.repeat = true;
  reply.bytes_per_second = 16000;
  return reply;
}

std::string StatusOf(TSlotInfo &slot) { return slot.GetConnectStatus(); }

class StreamSlotFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitEngineOnce();
    BASS_SetConfig(BASS_CONFIG_NET_PLAYLIST, 1);
    ToneMp3();
  }
};

TEST_F(StreamSlotFaults, UpdateTitleTakesTheTitleAsReceived) {
  struct Case {
    std::string metadata;
    std::optional<std::string> title;  // none: CurrentTitle stays as it was
  };
  const std::string long_title(5000, 'k');
  const Case cases[] = {
      {"StreamTitle='Artist - Song';StreamUrl='';", "Artist - Song"},
      {"StreamTitle='Rock';n'Roll';StreamUrl='';", "Rock"},
      {"StreamTitle='It''s';", "It''s"},
      {"StreamTitle='Line one\r\nLine two';", "Line one\r\nLine two"},
      {"StreamTitle='';StreamUrl='x';", ""},
      {"StreamTitle='A';StreamTitle='B';", "A"},
      {"StreamTitle='\xe9t\xe9 \x80 \"q\"';", "\xe9t\xe9 \x80 \"q\""},
      {"StreamTitle='" + long_title.substr(0, 4000) + "';", long_title.substr(0, 4000)},
      {"StreamUrl='http://radio.example/';", std::nullopt},
      {"StreamTitle='unterminated", std::nullopt},
      {"streamtitle='lower case';", std::nullopt},
      {"StreamTitle=\"double\";", std::nullopt},
  };
  // Each stream sends its block in the first kilobyte: it is the stream's metadata as soon
  // as the stream is created.
  std::vector<std::string> bodies;
  for (const Case &c : cases) bodies.push_back(IcyBody(ToneMp3().substr(0, 64000), 1000, {c.metadata}));
  FaultHttpServer server([&](const std::string &target) {
    return Audio(bodies.at(std::stoul(target.substr(1))), {"Content-Type: audio/mpeg", "icy-metaint: 1000"});
  });
  SlotFixture fixture;
  TSlotInfo &slot = fixture.Make();
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].metadata.substr(0, 60));
    HSTREAM stream =
        BASS_StreamCreateURL(server.Url("/" + std::to_string(i)).c_str(), 0, 0x280100, nullptr, nullptr);
    ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
    ASSERT_EQ(std::string(BASS_ChannelGetTags(stream, BASS_TAG_META)), cases[i].metadata);
    slot.UrlStream = stream;
    {
      std::lock_guard g{slot.Lock};
      slot.CurrentTitle = "previous";
    }
    slot.LastTitleTick = 1;
    slot.UpdateTitle();
    EXPECT_EQ(slot.GetCurrentTitle(), cases[i].title.value_or("previous"));
    if (cases[i].title)
      EXPECT_GE(slot.LastTitleTick.load() + 1000, MsClock());
    else
      EXPECT_EQ(slot.LastTitleTick.load(), 1u);
    slot.UrlStream = 0;
    BASS_StreamFree(stream);
  }
  // Without a stream there is nothing to read.
  slot.UpdateTitle();
  EXPECT_EQ(slot.GetCurrentTitle(), "previous");
}

TEST_F(StreamSlotFaults, TitlesExtendTheCueSheetOfTheCurrentFile) {
  const std::string metadata = "StreamTitle='Artist \"A\" - It''s';";
  std::string body = IcyBody(ToneMp3().substr(0, 64000), 1000, {metadata});
  FaultHttpServer server([&](const std::string &) {
    return Audio(body, {"Content-Type: audio/mpeg", "icy-metaint: 1000"});
  });
  SlotFixture fixture;
  TSlotInfo &slot = fixture.Make();
  HSTREAM stream = BASS_StreamCreateURL(server.Url("/").c_str(), 0, 0x280100, nullptr, nullptr);
  ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
  slot.UrlStream = stream;
  const std::string file = fixture.dir / "2024-01-31-14-00-00.mp3";
  {
    // A file as NewFile leaves it, started 12.4 seconds ago.
    std::lock_guard g{slot.Lock};
    slot.CurrentFile = file;
    slot.CueLines = {CueFileLine(file)};
    slot.CueTrackCount = 0;
    slot.FileStartTick = MsClock() - 12400;
  }
  // With CueSheet off a title only sets CurrentTitle; no sheet is written.
  slot.CueSheet = false;
  slot.UpdateTitle();
  EXPECT_EQ(slot.GetCurrentTitle(), "Artist \"A\" - It''s");
  EXPECT_EQ(ReadFileText(file + ".cue"), "");
  // Switched on mid-file: tracks start with the next title; the same title again is a track
  // of its own.
  slot.CueSheet = true;
  slot.UpdateTitle();
  slot.UpdateTitle();
  std::string sheet = ReadFileText(file + ".cue");
  const std::string head =
      "FILE \"2024-01-31-14-00-00.mp3\" MP3\r\n"
      "  TRACK 01 AUDIO\r\n"
      "    TITLE \"Artist \"A\" - It''s\"\r\n"
      "    INDEX 01 00:12:";
  ASSERT_EQ(sheet.substr(0, head.size()), head);
  EXPECT_NE(sheet.find("  TRACK 02 AUDIO\r\n    TITLE \"Artist \"A\" - It''s\"\r\n    INDEX 01 00:1"),
            std::string::npos);
  EXPECT_EQ(std::count(sheet.begin(), sheet.end(), '\n'), 7);
  EXPECT_EQ(slot.CueTrackCount, 2);
  // The sheet grows by appending; a sheet removed or changed behind the slot's back is
  // written whole again at the next title.
  struct stat before {};
  struct stat after {};
  ASSERT_EQ(stat((file + ".cue").c_str(), &before), 0);
  slot.UpdateTitle();
  ASSERT_EQ(stat((file + ".cue").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  auto whole = [&] {
    std::lock_guard g{slot.Lock};
    return CueSheetText(slot.CueLines);
  };
  EXPECT_EQ(ReadFileText(file + ".cue"), whole());
  std::remove((file + ".cue").c_str());
  slot.UpdateTitle();
  EXPECT_EQ(ReadFileText(file + ".cue"), whole());
  WriteFileText(file + ".cue", "FILE \"cut short");
  slot.UpdateTitle();
  EXPECT_EQ(ReadFileText(file + ".cue"), whole());
  EXPECT_EQ(slot.CueTrackCount, 5);
  // No file: the title is taken, no track is added.
  {
    std::lock_guard g{slot.Lock};
    slot.CurrentFile.clear();
  }
  slot.UpdateTitle();
  EXPECT_EQ(slot.CueTrackCount, 5);
  slot.UrlStream = 0;
  BASS_StreamFree(stream);
}

// A sheet takes at most MAX_CUE_TRACKS tracks; the title still changes, the log says so once
// per file, and the next file's sheet starts afresh.
TEST_F(StreamSlotFaults, CueSheetStopsGrowingAtItsTrackLimit) {
  std::string body =
      IcyBody(ToneMp3().substr(0, 64000), 1000, {"StreamTitle='" + std::string(4000, 't') + "';"});
  FaultHttpServer server([&](const std::string &) {
    return Audio(body, {"Content-Type: audio/mpeg", "icy-metaint: 1000"});
  });
  SlotFixture fixture;
  TSlotInfo &slot = fixture.Make();
  slot.CueSheet = true;
  HSTREAM stream = BASS_StreamCreateURL(server.Url("/").c_str(), 0, 0x280100, nullptr, nullptr);
  ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
  slot.UrlStream = stream;
  auto start_file = [&](const std::string &file) {
    std::lock_guard g{slot.Lock};
    slot.CurrentFile = file;
    slot.CueLines = {CueFileLine(file)};
    slot.CueTrackCount = 0;
    slot.FileStartTick = MsClock();
  };
  const std::string file = fixture.dir / "2024-01-31-14-00-00.mp3";
  start_file(file);
  for (int i = 0; i < MAX_CUE_TRACKS + 20; i++) {
    if (i == MAX_CUE_TRACKS) {
      std::lock_guard g{slot.Lock};
      slot.CurrentTitle.clear();
    }
    slot.UpdateTitle();
  }
  EXPECT_EQ(slot.CueTrackCount, MAX_CUE_TRACKS);
  EXPECT_EQ(slot.GetCurrentTitle(), std::string(4000, 't'));
  const std::string sheet = ReadFileText(file + ".cue");
  EXPECT_EQ(std::count(sheet.begin(), sheet.end(), '\n'), 1 + 3 * MAX_CUE_TRACKS);
  EXPECT_NE(sheet.find("  TRACK 1000 AUDIO\r\n"), std::string::npos);
  EXPECT_EQ(sheet.find("TRACK 1001"), std::string::npos);
  slot.FlushPostedLog();  // as the controller's tick does
  int said = 0;
  for (const std::string &line : fixture.LogLines())
    said += line == "Slot 1: Cue sheet " + file +
                        ".cue has 1000 tracks, the most it takes; later titles of this "
                        "file are not added";
  EXPECT_EQ(said, 1);
  const std::string next = fixture.dir / "2024-01-31-15-00-00.mp3";
  start_file(next);
  slot.UpdateTitle();
  const std::string next_sheet = ReadFileText(next + ".cue");
  EXPECT_EQ(std::count(next_sheet.begin(), next_sheet.end(), '\n'), 4);
  slot.UrlStream = 0;
  BASS_StreamFree(stream);
}

// The stream's metadata events come on the pump thread, which only hands the text over: a
// title never makes the pump wait for the slot's Lock, and the stream thread takes the
// titles and appends them to the sheet.
TEST_F(StreamSlotFaults, TitlesAreTakenOffThePumpThread) {
  // A title in every second of the stream.
  std::vector<std::string> blocks;
  for (int i = 0; i < 20; i++) blocks.push_back("StreamTitle='Title " + std::to_string(i) + "';");
  std::string body = IcyBody(ToneMp3(), 16000, blocks);
  FaultHttpServer server([&](const std::string &) {
    Reply reply = Audio(body, {"Content-Type: audio/mpeg", "icy-metaint: 16000"});
    reply.bytes_per_second = 16000;
    return reply;
  });
  SlotFixture fixture;
  fixture.Set("Source", "Stream");
  fixture.Set("StreamURL", server.Url("/live"));
  fixture.Set("CueSheet", "on");
  TSlotInfo &slot = fixture.Make();
  slot.OpenInput();
  slot.NewFile();
  ASSERT_TRUE(slot.IsRecording()) << slot.GetErrorText();
  // The number of the last title taken (titles may be taken several at once).
  auto title_number = [&] {
    const std::string title = slot.GetCurrentTitle();
    return title.rfind("Title ", 0) == 0 ? std::stoi(title.substr(6)) : -1;
  };
  ASSERT_TRUE(WaitUntil([&] { return title_number() >= 0; }, 10s));
  {
    // Three seconds of audio, and titles with them, pass the pump while the Lock is held.
    std::lock_guard g{slot.Lock};
    const uint64_t start = slot.TotalBytes.load();
    EXPECT_TRUE(WaitUntil([&] { return slot.TotalBytes.load() - start >= 3 * 44100 * 8; }, 15s));
  }
  ASSERT_TRUE(WaitUntil([&] { return title_number() >= 4; }, 10s)) << slot.GetCurrentTitle();
  const std::string sheet = slot.GetCurrentFile() + ".cue";
  struct stat before {};
  struct stat after {};
  ASSERT_EQ(stat(sheet.c_str(), &before), 0);
  const int before_number = title_number();
  ASSERT_TRUE(WaitUntil([&] { return title_number() >= before_number + 2; }, 10s)) << slot.GetCurrentTitle();
  slot.CloseInput();
  ASSERT_EQ(stat(sheet.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // appended to, not replaced
  std::lock_guard g{slot.Lock};
  EXPECT_EQ(ReadFileText(sheet), CueSheetText(slot.CueLines));
  EXPECT_GE(slot.CueTrackCount, 6);
  for (int i = 0; i <= before_number + 2; i++)
    EXPECT_NE(ReadFileText(sheet).find("TITLE \"Title " + std::to_string(i) + "\"\r\n"), std::string::npos)
        << i;
}

// A slot whose input is the stream at url.
std::unique_ptr<SlotFixture> StreamSlot(const std::string &url, bool enabled = false) {
  auto fixture = std::make_unique<SlotFixture>();
  fixture->Set("Source", "Stream");
  fixture->Set("StreamURL", url);
  fixture->Set("Enabled", enabled ? "on" : "off");
  fixture->Make();
  return fixture;
}

TEST_F(StreamSlotFaults, BadAddressesShowTheErrorAndAreRetriedEverySecond) {
  FaultHttpServer server([&](const std::string &target) {
    if (target == "/404") {
      Reply reply;
      reply.head = FaultHttpServer::Head("404 Not Found");
      return reply;
    }
    if (target == "/loop") {
      Reply reply;
      reply.head = FaultHttpServer::Head("302 Found", {"Location: /loop"});
      return reply;
    }
    std::string garbage(200000, '\0');
    for (size_t i = 0; i < garbage.size(); i++) garbage[i] = static_cast<char>(i * 7919 % 251);
    return Audio(garbage);
  });
  const std::pair<std::string, std::string> cases[] = {
      {"", "can't open the file (BASS error 2)"},
      {"radio.example/live", "can't open the file (BASS error 2)"},
      {"http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/",
       "no internet connection could be opened (BASS error 32)"},
      {server.Url("/404"), "can't open the file (BASS error 2)"},
      {server.Url("/loop"), "can't open the file (BASS error 2)"},
      {server.Url("/garbage"), "unsupported file format (BASS error 41)"},
  };
  // All at once, as slots of one recorder.
  std::vector<std::unique_ptr<SlotFixture>> slots;
  for (const auto &[url, text] : cases) {
    slots.push_back(StreamSlot(url));
    slots.back()->Slot().OpenInput();
  }
  for (size_t i = 0; i < slots.size(); i++) {
    SCOPED_TRACE(cases[i].first);
    TSlotInfo &slot = slots[i]->Slot();
    EXPECT_TRUE(WaitUntil([&] { return StatusOf(slot) == cases[i].second; }, 3s)) << StatusOf(slot);
    EXPECT_EQ(slot.UrlStream.load(), 0u);
  }
  // Retried about once a second: the 404 address is asked again and again.
  auto count = [&] {
    int n = 0;
    for (const std::string &request : server.Requests()) n += request.rfind("GET /404 ", 0) == 0;
    return n;
  };
  // Three more attempts take two pauses of a second at least, and a slow machine at most a
  // few seconds more.
  const int before = count();
  auto since = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitUntil([&] { return count() >= before + 3; }, 10s));
  EXPECT_GE(SecondsSince(since), 1.9);
  // Nothing was logged: the stream thread reports through ConnectStatus only.
  for (auto &fixture : slots) EXPECT_TRUE(fixture->LogLines().empty());
  auto start = std::chrono::steady_clock::now();
  slots.clear();
  EXPECT_LT(SecondsSince(start), 2.0);
}

TEST_F(StreamSlotFaults, ADeadServerDoesNotHoldUpOtherSlots) {
  FaultHttpServer server([&](const std::string &target) {
    if (target == "/dead") {
      Reply reply;
      reply.silent = true;
      return reply;
    }
    return LiveAudio(ToneMp3());
  });
  std::vector<std::unique_ptr<SlotFixture>> dead;
  for (int i = 0; i < 3; i++) {
    dead.push_back(StreamSlot(server.Url("/dead")));
    dead.back()->Slot().OpenInput();
  }
  // The dead ones are waiting for their answers.
  ASSERT_TRUE(WaitUntil([&] { return server.Requests().size() >= 3; }, 5s));
  auto live = StreamSlot(server.Url("/live"));
  auto start = std::chrono::steady_clock::now();
  live->Slot().OpenInput();
  EXPECT_TRUE(WaitUntil([&] { return live->Slot().UrlStream.load() != 0; }, 3s));
  EXPECT_LT(SecondsSince(start), 1.5);
  EXPECT_EQ(StatusOf(live->Slot()), "Connecting...");  // not changed on success
  // The dead ones time out with their text.
  for (auto &fixture : dead)
    EXPECT_TRUE(
        WaitUntil([&] { return StatusOf(fixture->Slot()) == "connection timedout (BASS error 40)"; }, 8s));
}

TEST_F(StreamSlotFaults, ClosingIsPromptWhileConnectedAndDuringThePause) {
  FaultHttpServer server([&](const std::string &target) {
    if (target == "/live") return LiveAudio(ToneMp3());
    Reply reply;
    reply.head = FaultHttpServer::Head("503 Service Unavailable");
    return reply;
  });
  // Failed and waiting for its next attempt.
  auto failing = StreamSlot(server.Url("/down"));
  failing->Slot().OpenInput();
  ASSERT_TRUE(
      WaitUntil([&] { return StatusOf(failing->Slot()) == "can't open the file (BASS error 2)"; }, 3s));
  // In its pause of a second between attempts, or already in its next attempt: either is cut
  // short, far sooner than the attempt's timeout.
  auto start = std::chrono::steady_clock::now();
  failing->Slot().CloseInput();
  EXPECT_LT(SecondsSince(start), 2.0);
  EXPECT_FALSE(failing->Slot().StreamThread);

  // Connected and playing into the slot's mixer.
  auto playing = StreamSlot(server.Url("/live"));
  TSlotInfo &slot = playing->Slot();
  slot.OpenInput();
  ASSERT_TRUE(WaitUntil([&] { return slot.UrlStream.load() != 0; }, 3s));
  uint64_t bytes = slot.TotalBytes.load();
  ASSERT_TRUE(WaitUntil([&] { return slot.TotalBytes.load() > bytes + 44100 * 8; }, 4s));
  HSTREAM stream = slot.UrlStream.load();
  start = std::chrono::steady_clock::now();
  slot.CloseInput();
  EXPECT_LT(SecondsSince(start), 2.0);
  EXPECT_EQ(slot.UrlStream.load(), 0u);
  // The stream was freed with the thread.
  EXPECT_EQ(BASS_ChannelGetTags(stream, BASS_TAG_META), nullptr);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
}

// A server that takes the request and never answers holds a connection attempt for the open
// timeout (10 s); closing the slot cuts the attempt short instead. The bound below is far
// under that timeout, so that a loaded machine cannot fail it; the times are printed.
TEST_F(StreamSlotFaults, ClosingDuringAConnectionAttemptCutsItShort) {
  FaultHttpServer server([&](const std::string &) {
    Reply reply;
    reply.silent = true;
    return reply;
  });
  std::vector<std::unique_ptr<SlotFixture>> slots;
  for (int i = 0; i < 3; i++) {
    slots.push_back(StreamSlot(server.Url("/never")));
    slots.back()->Slot().OpenInput();
  }
  // Every slot's request has arrived: each attempt now waits for an answer.
  ASSERT_TRUE(WaitUntil([&] { return server.Requests().size() >= 3; }, 5s));
  for (auto &fixture : slots) {
    auto start = std::chrono::steady_clock::now();
    fixture->Slot().CloseInput();
    const double seconds = SecondsSince(start);
    std::printf("closed during a connection attempt in %.0f ms\n", seconds * 1000);
    EXPECT_LT(seconds, 2.0);
    EXPECT_FALSE(fixture->Slot().StreamThread);
    EXPECT_EQ(fixture->Slot().UrlStream.load(), 0u);
  }
  // Cut short, not failed: nothing about it in the log.
  for (auto &fixture : slots) EXPECT_TRUE(fixture->LogLines().empty());

  // A slot opened again afterwards connects as before: the cancel does not stick.
  FaultHttpServer live([&](const std::string &) { return LiveAudio(ToneMp3()); });
  TSlotInfo &slot = slots.front()->Slot();
  slot.StreamURL = live.Url("/live");
  slot.OpenInput();
  EXPECT_TRUE(WaitUntil([&] { return slot.UrlStream.load() != 0; }, 5s));
  slot.CloseInput();
}

// Titles arrive all the time (the stream thread takes Lock for each) while the stream
// thread also reconnects every two seconds; closing at any moment ends it promptly.
TEST_F(StreamSlotFaults, ClosingWhileTitlesArriveEndsTheStreamThread) {
  std::vector<std::string> blocks;
  for (int i = 0; i < 40; i++) blocks.push_back("StreamTitle='Title " + std::to_string(i) + "';");
  std::string body = IcyBody(ToneMp3().substr(0, 40 * 800), 800, blocks);
  FaultHttpServer server([&](const std::string &) {
    Reply reply = Audio(body, {"Content-Type: audio/mpeg", "icy-metaint: 800"});
    reply.bytes_per_second = 16000;
    return reply;
  });
  auto fixture = StreamSlot(server.Url("/titles"));
  TSlotInfo &slot = fixture->Slot();
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    slot.OpenInput();
    ASSERT_TRUE(WaitUntil([&] { return !slot.GetCurrentTitle().empty(); }, 5s));
    // Later rounds close after more titles have passed, at another point of the stream.
    const std::string title = "Title " + std::to_string(3 * round);
    ASSERT_TRUE(WaitUntil([&] { return slot.GetCurrentTitle() >= title; }, 5s));
    auto start = std::chrono::steady_clock::now();
    slot.CloseInput();
    EXPECT_LT(SecondsSince(start), 2.0);
    EXPECT_EQ(slot.UrlStream.load(), 0u);
    EXPECT_FALSE(slot.StreamThread);
  }
}

TEST_F(StreamSlotFaults, AnEndedStreamIsFreedAndReconnectedWithinASecond) {
  // Each connection gets two seconds of audio, then the server closes it.
  std::string piece = ToneMp3().substr(0, 32000);
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> connected;
  FaultHttpServer server([&](const std::string &) {
    {
      std::lock_guard g{mutex};
      connected.push_back(std::chrono::steady_clock::now());
    }
    Reply reply = Audio(piece);
    reply.bytes_per_second = 32000;
    return reply;
  });
  auto fixture = StreamSlot(server.Url("/short"));
  TSlotInfo &slot = fixture->Slot();
  slot.OpenInput();
  ASSERT_TRUE(WaitUntil([&] { return slot.UrlStream.load() != 0; }, 3s));
  HSTREAM first = slot.UrlStream.load();
  bool reconnecting_seen = false;
  ASSERT_TRUE(WaitUntil(
      [&] {
        reconnecting_seen = reconnecting_seen || StatusOf(slot) == "Reconnecting...";
        HSTREAM now = slot.UrlStream.load();
        return now != 0 && now != first;
      },
      6s));
  EXPECT_TRUE(reconnecting_seen);
  // The first stream is gone, not left behind in the mixer.
  EXPECT_EQ(BASS_ChannelGetTags(first, BASS_TAG_META), nullptr);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
  // The server took a second to send it (the pump takes audio as it comes), then the next
  // connection came within the one-second pause and the time connecting takes.
  std::lock_guard g{mutex};
  ASSERT_GE(connected.size(), 2u);
  double gap = std::chrono::duration<double>(connected[1] - connected[0]).count();
  EXPECT_GT(gap, 0.9);
  EXPECT_LT(gap, 2.6);
}

}  // namespace

namespace {

TEST_F(StreamSlotFaults, ChunkedStreamsRecordAsCleanlyAsPlainOnes) {
  // The same eight-second tone served twice as fast as real time: as is, in chunks of 3000
  // bytes, and with ICY titles every 8000 audio bytes in chunks of 1007 bytes that cut
  // across them. Each address serves it once; later attempts find nothing, so each file
  // holds the whole tone once.
  const std::string &mp3 = ToneMp3(2, 8);
  const size_t metaint = 8000;
  std::vector<std::string> titles;
  for (size_t i = 0; i * metaint < mp3.size(); i++)
    titles.push_back("StreamTitle='Song " + std::to_string(i) + "';");
  const std::string icy = IcyBody(mp3, metaint, titles);
  std::mutex mutex;
  std::set<std::string> served;
  FaultHttpServer server([&](const std::string &target) {
    Reply reply;
    {
      std::lock_guard g{mutex};
      if (!served.insert(target).second) {
        reply.head = FaultHttpServer::Head("404 Not Found");
        return reply;
      }
    }
    if (target == "/plain") {
      reply = Audio(mp3);
    } else if (target == "/chunked") {
      reply = Audio(mp3, {"Content-Type: audio/mpeg", "Transfer-Encoding: chunked"});
      reply.chunk_size = 3000;
    } else {
      reply = Audio(icy, {"Content-Type: audio/mpeg", "Transfer-Encoding: chunked", "icy-metaint: 8000"});
      reply.chunk_size = 1007;
    }
    reply.bytes_per_second = 32000;
    return reply;
  });
  std::vector<std::unique_ptr<SlotFixture>> slots;
  std::vector<std::string> files;
  for (const char *target : {"/plain", "/chunked", "/icy"}) {
    slots.push_back(std::make_unique<SlotFixture>());
    SlotFixture &f = *slots.back();
    f.Set("Source", "Stream");
    f.Set("StreamURL", server.Url(target));
    f.Set("Enabled", "off");
    f.Set("CueSheet", "on");
    f.Make();
    // The file starts before the stream connects, so that it gets all of the stream.
    f.Slot().SetEnabled(true);
    ASSERT_TRUE(f.Slot().IsRecording()) << f.Slot().GetErrorText();
    files.push_back(f.Slot().GetCurrentFile());
    f.Slot().OpenInput();
  }
  // The stream ended once its audio was recorded, and the next attempt found nothing.
  for (auto &f : slots)
    EXPECT_TRUE(WaitUntil([&] { return StatusOf(f->Slot()) == "can't open the file (BASS error 2)"; }, 20s))
        << StatusOf(f->Slot());
  for (auto &f : slots) f->Slot().SetEnabled(false);
  ASSERT_TRUE(WaitForEncoders(10s));
  std::vector<ToneCheck> checks;
  for (const std::string &file : files) {
    SCOPED_TRACE(file);
    checks.push_back(CheckToneFile(file));
    EXPECT_TRUE(checks.back().breaks.empty()) << Describe(checks.back());
    EXPECT_NEAR(checks.back().ToneSeconds(), 8.0, 0.2) << Describe(checks.back());
  }
  EXPECT_NEAR(checks[1].ToneSeconds(), checks[0].ToneSeconds(), 0.05);
  EXPECT_NEAR(checks[2].ToneSeconds(), checks[0].ToneSeconds(), 0.05);
  // The titles came whole and in order: one track each in the cue sheet.
  std::string sheet = ReadFileText(files[2] + ".cue");
  std::vector<int> songs;
  for (size_t at = 0; (at = sheet.find("    TITLE \"", at)) != std::string::npos; at++) {
    int song = -1;
    ASSERT_EQ(std::sscanf(sheet.c_str() + at, "    TITLE \"Song %d\"\r\n", &song), 1) << sheet;
    songs.push_back(song);
  }
  EXPECT_GE(songs.size(), 4u) << sheet;
  EXPECT_TRUE(std::is_sorted(songs.begin(), songs.end())) << sheet;
  EXPECT_EQ(std::adjacent_find(songs.begin(), songs.end()), songs.end()) << sheet;
  for (auto &f : slots) EXPECT_EQ(f->LoggedCount("Stream error"), 0);
}

TEST_F(StreamSlotFaults, BrokenChunkFramingIsLoggedAndReconnected) {
  // A second of audio in good chunks, then the fault: each connection ends there, the log
  // says why, and the slot connects again.
  const std::string good = ChunkedBody(ToneMp3().substr(0, 16000), 3000, false);
  const std::string garbage = ToneMp3().substr(40000, 4000);
  struct Case {
    std::string target, tail, reason;
  };
  const Case cases[] = {
      {"/badhex", "zz\r\n" + garbage, "bad chunk size (byte 0x7A)"},
      {"/huge", "7fffffff\r\n" + garbage, "chunk size beyond 16 MiB"},
      {"/overrun", "10\r\n" + garbage.substr(0, 16) + "X",
       "chunk data not followed by a line end (byte 0x58)"},
      {"/cut", "1000\r\n" + garbage.substr(0, 100), "connection closed inside a chunk"},
  };
  FaultHttpServer server([&](const std::string &target) {
    if (target == "/unchunked") return Audio(ToneMp3().substr(0, 20000), {"Transfer-Encoding: chunked"});
    for (const Case &c : cases)
      if (c.target == target) {
        Reply reply = Audio(good + c.tail, {"Content-Type: audio/mpeg", "Transfer-Encoding: chunked"});
        reply.hang = c.target != "/cut";
        return reply;
      }
    return Reply{};
  });
  auto count = [&](const std::string &target) {
    int n = 0;
    for (const std::string &request : server.Requests()) n += request.rfind("GET " + target + " ", 0) == 0;
    return n;
  };
  std::vector<std::unique_ptr<SlotFixture>> slots;
  for (const Case &c : cases) {
    slots.push_back(StreamSlot(server.Url(c.target)));
    slots.back()->Slot().OpenInput();
  }
  for (size_t i = 0; i < slots.size(); i++) {
    SCOPED_TRACE(cases[i].target);
    EXPECT_TRUE(WaitUntil(
        [&] {
          return slots[i]->Logged("Stream error: broken chunked transfer from " +
                                  server.Url(cases[i].target) + ": " + cases[i].reason + "; reconnecting");
        },
        8s));
    EXPECT_TRUE(WaitUntil([&] { return count(cases[i].target) >= 2; }, 4s));
  }
  // Broken from its first byte, the stream never connects: the reason is logged once, and
  // the status shows the error text at each attempt.
  auto broken = StreamSlot(server.Url("/unchunked"));
  broken->Slot().OpenInput();
  EXPECT_TRUE(WaitUntil(
      [&] {
        return broken->Logged("Stream error: broken chunked transfer from " + server.Url("/unchunked") +
                              ": bad chunk size (byte 0x");
      },
      3s));
  EXPECT_TRUE(WaitUntil([&] { return count("/unchunked") >= 3; }, 5s));
  EXPECT_EQ(broken->LoggedCount("Stream error"), 1);
  EXPECT_EQ(StatusOf(broken->Slot()), "can't open the file (BASS error 2)");
  EXPECT_EQ(broken->Slot().UrlStream.load(), 0u);
}

}  // namespace
