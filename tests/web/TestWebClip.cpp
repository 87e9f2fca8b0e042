// Clips through the request handler (no socket): the placement of rows on the clock, the
// answers to bad input, ranges without audio, gaps, the cue sheet of a range, and the clip
// itself read from its body and decoded.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "FakeHost.h"
#include "TempDir.h"
#include "ToneBreaks.h"
#include "ToneFiles.h"
#include "web/ClipPlan.h"
#include "web/HTTPServer.h"

namespace {

constexpr int RATE = 44100;

class Clip : public testing::Test {
 protected:
  void SetUp() override {
    WebSlotStatus studio;
    studio.Name = "Studio";
    studio.Folder = dir / "studio";
    studio.Format = "mp3";
    studio.Bitrate = 128;
    studio.Samplerate = RATE;
    studio.Mode = "stereo";
    host.AddSlot(studio);
    access.anonymous_access = TWebAccess::ReadOnly;
  }

  // Two files of one tone cut without loss where a wave ends (10:00:00.3 for 20.25 s, then
  // 15 s), then a gap and a third file at 10:01:00 for 10 s.
  void Record() {
    EncodeToneFile(dir / "studio/2024/01/31/2024-01-31-10-00-00.mp3", 0, 893025);
    EncodeToneFile(dir / "studio/2024/01/31/2024-01-31-10-00-20.mp3", 893025, 15 * RATE);
    EncodeToneFile(dir / "studio/2024/01/31/2024-01-31-10-01-00.mp3", 123, 10 * RATE);
    host.AddRecording(0, "2024-01-31 10:00:00", 20.25, "2024/01/31/2024-01-31-10-00-00.mp3");
    host.AddRecording(0, "2024-01-31 10:00:20", 15, "2024/01/31/2024-01-31-10-00-20.mp3");
    host.AddRecording(0, "2024-01-31 10:01:00", 10, "2024/01/31/2024-01-31-10-01-00.mp3");
  }

  WebResponse Get(const std::string &document, const std::string &from, const std::string &to) {
    WebRequest request;
    request.method = "GET";
    request.document = document;
    if (from != "-") request.params.emplace_back("from", from);
    if (to != "-") request.params.emplace_back("to", to);
    WebResponse response;
    WebHandler(host, access).HTTPServerCommandGet(request, response);
    return response;
  }

  static std::string Header(const WebResponse &r, const std::string &name) {
    for (const auto &[n, v] : r.headers)
      if (n == name) return v;
    return "<none>";
  }

  // Reads the body to a file.
  std::string Save(WebResponse &r, const std::string &name) {
    EXPECT_TRUE(r.stream);
    std::string path = dir / name;
    std::ofstream out(path, std::ios::binary);
    char buffer[5000];
    while (r.stream)
      if (size_t n = r.stream->Read(buffer, sizeof buffer))
        out.write(buffer, static_cast<long>(n));
      else
        break;
    return path;
  }

  TempDir dir;
  FakeHost host;
  WebAccessSettings access;
};

TEST_F(Clip, BadRangesAreAnsweredWithTheirReason) {
  Record();
  struct Case {
    std::string from, to;
    int status;
    std::string text;
  } cases[] = {
      {"-", "2024-01-31T10:00:30", 400, "Missing \"from\""},
      {"2024-01-31T10:00:10", "", 400, "Missing \"to\""},
      {"2024-01-31 10:00", "2024-01-31T10:00:30", 400,
       "\"from\" is not a time of the form YYYY-MM-DDTHH:MM:SS"},
      {"2024-1-31T10:00:10", "2024-01-31T10:00:30", 400, "not a time of the form"},
      {"2024-01-31T10:00:10Z", "2024-01-31T10:00:30", 400, "not a time of the form"},
      {"+024-01-31T10:00:10", "2024-01-31T10:00:30", 400, "not a time of the form"},
      {"2024-01-31T10:00:10", "yesterday", 400, "\"to\" is not a time of the form"},
      {"2024-02-30T10:00:10", "2024-03-01T10:00:30", 400, "\"from\" names a time that does not exist"},
      {"2024-01-31T24:00:00", "2024-02-01T10:00:30", 400, "does not exist"},
      {"2024-01-31T10:60:00", "2024-01-31T11:00:30", 400, "does not exist"},
      {"2024-01-31T10:00:60", "2024-01-31T11:00:30", 400, "does not exist"},
      {"2024-01-31T10:00:30", "2024-01-31T10:00:30", 400, "\"to\" must be after \"from\""},
      {"2024-01-31T10:00:30", "2024-01-31T10:00:10", 400, "\"to\" must be after \"from\""},
      {"2024-01-30T10:00:00", "2024-01-31T10:00:01", 400, "at most 24 hours"},
      {"2024-01-31T09:00:00", "2024-01-31T09:59:00", 404, "No recordings of \"Studio\" between"},
  };
  for (const Case &c : cases) {
    WebResponse r = Get("/ws/slot/0/clip", c.from, c.to);
    EXPECT_EQ(r.status, c.status) << c.from << " " << c.to;
    EXPECT_EQ(r.content_type, "text/plain") << c.from;
    EXPECT_NE(r.text.find(c.text), std::string::npos) << r.text;
    EXPECT_FALSE(r.stream) << c.from;
  }
  {
    // A local time that the clock skipped when daylight-saving time began.
    const char *old = std::getenv("TZ");
    std::string saved = old ? old : "";
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    WebResponse r = Get("/ws/slot/0/clip", "2024-03-31T02:30:00", "2024-03-31T03:30:00");
    if (old)
      setenv("TZ", saved.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.text.find("\"from\" names a time that does not exist here"), std::string::npos) << r.text;
  }
  // A whole day is allowed; another slot number, or text after the path, is not a clip.
  EXPECT_EQ(Get("/ws/slot/0/clip", "2024-01-30T10:00:30", "2024-01-31T10:00:30").status, 200);
  EXPECT_EQ(Get("/ws/slot/5/clip", "2024-01-31T10:00:00", "2024-01-31T10:00:30").status, 404);
  EXPECT_EQ(Get("/ws/slot/0/clipx", "2024-01-31T10:00:00", "2024-01-31T10:00:30").status, 404);
  EXPECT_EQ(Get("/ws/slot/0/clip.cue", "2024-01-31T10:00:00", "2024-01-31T10:00:30").text,
            "This slot writes no cue sheets");
}

TEST_F(Clip, ARangeWithAGapHoldsWhatExistsAndNamesWhatIsMissing) {
  Record();
  // From 10 s into the first file to 5 s into the third: 10.25 + 15 + 5 s of audio.
  WebResponse r = Get("/ws/slot/0/clip", "2024-01-31T10:00:10", "2024-01-31T10:01:05");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.content_type, "audio/mpeg");
  EXPECT_EQ(Header(r, "Content-Disposition"),
            "attachment; filename=\"Studio 2024-01-31 10-00-10 to 10-01-05.mp3\"; "
            "filename*=UTF-8''Studio%202024-01-31%2010-00-10%20to%2010-01-05.mp3");
  EXPECT_EQ(Header(r, "X-Clip-Seconds"), "30.250");
  EXPECT_EQ(Header(r, "X-Clip-Missing"), "2024-01-31T10:00:35.250/2024-01-31T10:01:00.000");
  std::string path = Save(r, "gap.mp3");
  ToneCheck check = CheckToneFile(path);
  EXPECT_NEAR(check.seconds, 30.25, 0.001) << Describe(check);
  // The two files cut without loss join without a break; the gap is where the third begins.
  ASSERT_EQ(check.breaks.size(), 1u) << Describe(check);
  EXPECT_NEAR(check.breaks[0], 25.25, 0.05) << Describe(check);
}

TEST_F(Clip, ManyGapsAreListedUpToFifty) {
  // Sixty one-second recordings three seconds apart (rows that take the first second of one file).
  EncodeToneFile(dir / "studio/a.mp3", 0, 2 * RATE);
  for (int i = 0; i < 60; i++) {
    char start[32];
    std::snprintf(start, sizeof start, "2024-02-01 12:%02d:%02d", (3 * i) / 60, (3 * i) % 60);
    host.AddRecording(0, start, 1, "a.mp3");
  }
  WebResponse r = Get("/ws/slot/0/clip", "2024-02-01T12:00:00", "2024-02-01T12:03:00");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(Header(r, "X-Clip-Seconds"), "60.000");
  const std::string missing = Header(r, "X-Clip-Missing");
  EXPECT_TRUE(missing.starts_with("2024-02-01T12:00:01.000/2024-02-01T12:00:03.000, ")) << missing;
  EXPECT_TRUE(missing.ends_with(", and 10 further stretches")) << missing;
}

TEST_F(Clip, TheCueSheetOfARangeHoldsItsTitlesAtTheirPlaceInTheClip) {
  Record();
  WebSlotStatus s = host.SlotStatus(0);
  s.CueSheet = true;
  host.SetSlot(0, s);
  WriteFileText(dir / "studio/2024/01/31/2024-01-31-10-00-00.mp3.cue",
                "FILE \"2024-01-31-10-00-00.mp3\" MP3\r\n  TRACK 01 AUDIO\r\n    TITLE \"Before\"\r\n"
                "    INDEX 01 00:05:00\r\n  TRACK 02 AUDIO\r\n    TITLE \"Artist A - Song A\"\r\n"
                "    INDEX 01 00:12:30\r\n");
  WriteFileText(
      dir / "studio/2024/01/31/2024-01-31-10-00-20.mp3.cue",
      "FILE \"2024-01-31-10-00-20.mp3\" MP3\r\n  TRACK 01 AUDIO\r\n    TITLE \"It''s \xE9t\xE9\"\r\n"
      "    INDEX 01 00:03:00\r\n  TRACK 02 AUDIO\r\n    TITLE \"After\"\r\n    INDEX 01 00:12:00\r\n");
  WebResponse r = Get("/ws/slot/0/clip.cue", "2024-01-31T10:00:10", "2024-01-31T10:00:30");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_TRUE(Header(r, "Content-Disposition")
                  .starts_with("attachment; filename=\"Studio 2024-01-31 10-00-10 to 10-00-30.mp3.cue\"; "))
      << Header(r, "Content-Disposition");
  // 12.4 s into the first file is 2.4 s into the clip; 3 s into the second, 13.25 s.
  EXPECT_EQ(r.text,
            "FILE \"Studio 2024-01-31 10-00-10 to 10-00-30.mp3\" MP3\r\n  TRACK 01 AUDIO\r\n"
            "    TITLE \"Artist A - Song A\"\r\n    INDEX 01 00:02:30\r\n  TRACK 02 AUDIO\r\n"
            "    TITLE \"It''s \xE9t\xE9\"\r\n    INDEX 01 00:13:18\r\n");
  EXPECT_FALSE(r.stream);
}

TEST_F(Clip, FormatsWithoutClipsAndMissingFilesAreSaidSo) {
  Record();
  WebSlotStatus s = host.SlotStatus(0);
  s.Format = "wma";
  host.SetSlot(0, s);
  WebResponse r = Get("/ws/slot/0/clip", "2024-01-31T10:00:10", "2024-01-31T10:00:20");
  EXPECT_EQ(r.status, 501);
  EXPECT_NE(r.text.find("(wma)"), std::string::npos) << r.text;
  s.Format = "mp3";
  host.SetSlot(0, s);
  // A file that cannot be read as audio, or is gone, is a gap like any other.
  WriteFileText(dir / "studio/2024/01/31/2024-01-31-10-00-20.mp3", std::string(100000, 'x'));
  r = Get("/ws/slot/0/clip", "2024-01-31T10:00:10", "2024-01-31T10:01:05");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(Header(r, "X-Clip-Missing"), "2024-01-31T10:00:20.250/2024-01-31T10:01:00.000");
  EXPECT_EQ(Header(r, "X-Clip-Seconds"), "15.250");
  std::filesystem::remove(dir / "studio/2024/01/31/2024-01-31-10-01-00.mp3");
  r = Get("/ws/slot/0/clip", "2024-01-31T10:01:00", "2024-01-31T10:01:05");
  EXPECT_EQ(r.status, 404) << r.text;
  // A row that points outside the folder is never read.
  host.AddRecording(0, "2024-01-31 11:00:00", 10, "../outside.mp3");
  EncodeToneFile(dir / "outside.mp3", 0, RATE * 10);
  r = Get("/ws/slot/0/clip", "2024-01-31T11:00:00", "2024-01-31T11:00:05");
  EXPECT_EQ(r.status, 404) << r.text;
}

// Rows on the clock: start seconds as stored, lengths of audio.
TEST(ClipPlan, RowsArePlacedAsRunsOfContiguousFiles) {
  struct Case {
    const char *what;
    std::vector<ClipRecording> rows;
    double from, to;
    std::vector<std::tuple<size_t, double, double, double>> stretches;  // file, begin, end, at
    std::vector<std::pair<double, double>> gaps;
  } cases[] = {
      {"inside one file", {{100, 60}}, 110, 130, {{0, 10, 30, 0}}, {}},
      // Rows of whole seconds: the second file's row says 160 although the first ended at
      // 160.4; both are one run placed at the latest start the rows allow (100).
      {"across a cut", {{100, 60.4}, {160, 60}}, 150, 170, {{0, 50, -1, 0}, {1, 0, 9.6, 10.4}}, {}},
      {"run placed by its latest row",
       {{100, 59.5}, {160, 60}},
       150,
       170,
       {{0, 49.5, -1, 0}, {1, 0, 10, 10}},
       {}},
      {"a gap", {{100, 30}, {140, 30}}, 120, 150, {{0, 20, -1, 0}, {1, 0, 10, 10}}, {{130, 140}}},
      {"nothing before and after", {{100, 10}}, 90, 120, {{0, 0, -1, 0}}, {{90, 100}, {110, 120}}},
      {"empty rows count as none", {{100, 0}, {100, 10}}, 100, 105, {{1, 0, 5, 0}}, {}},
      {"overlapping files are not doubled",
       {{100, 30}, {120, 30}},
       100,
       150,
       {{0, 0, -1, 0}, {1, 10, -1, 30}},
       {}},
      {"rows in any order", {{160, 60}, {100, 60.4}}, 150, 170, {{1, 50, -1, 0}, {0, 0, 9.6, 10.4}}, {}},
  };
  for (const Case &c : cases) {
    ClipPlan plan = PlanClip(c.rows, c.from, c.to);
    ASSERT_EQ(plan.stretches.size(), c.stretches.size()) << c.what;
    for (size_t i = 0; i < c.stretches.size(); i++) {
      auto [file, begin, end, at] = c.stretches[i];
      EXPECT_EQ(plan.stretches[i].recording, file) << c.what;
      EXPECT_NEAR(plan.stretches[i].begin, begin, 1e-9) << c.what;
      EXPECT_NEAR(plan.stretches[i].end, end, 1e-9) << c.what;
      EXPECT_NEAR(plan.stretches[i].at, at, 1e-9) << c.what;
    }
    ASSERT_EQ(plan.gaps.size(), c.gaps.size()) << c.what;
    for (size_t i = 0; i < c.gaps.size(); i++) {
      EXPECT_NEAR(plan.gaps[i].from, c.gaps[i].first, 1e-9) << c.what;
      EXPECT_NEAR(plan.gaps[i].to, c.gaps[i].second, 1e-9) << c.what;
    }
  }
}

TEST(ClipPlan, AClipAcrossCutsIsAsLongAsItsRange) {
  // A day of hour files whose rows' seconds were cut off at different fractions: within the
  // run every clip is exactly as long as its range.
  std::vector<ClipRecording> rows;
  double t = 1000.37;
  for (int i = 0; i < 24; i++) {
    double length = 3600 + (i % 3) * 0.21;
    rows.push_back({std::floor(t), length});
    t += length;
  }
  for (double from : {1000.0, 4321.5, 50000.0}) {
    ClipPlan plan = PlanClip(rows, from, from + 7200);
    EXPECT_NEAR(plan.seconds, 7200, 1e-6) << from;
    EXPECT_TRUE(plan.gaps.empty()) << from;
  }
}

}  // namespace
