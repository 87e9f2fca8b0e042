// Cue-sheet formatting and writing: the FILE line, the index times at 75 frames a second,
// the track lines, the file's bytes, and the rewrite through a temporary file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "TempDir.h"
#include "slots/CueSheet.h"

namespace {

TEST(CueSheet, FileLineNamesTheFileAndItsType) {
  // The folders are stripped and the extension is upper-cased (.Mp3 gives MP3); a name without an
  // extension gets an empty type after the space, even when a folder holds a dot.
  const std::pair<std::string, std::string> cases[] = {
      {"/rec/Radio/2024/01/31/2024-01-31-14-00-00.mp3", "FILE \"2024-01-31-14-00-00.mp3\" MP3"},
      {"/rec/2024-01-31-14-00-00.mp2", "FILE \"2024-01-31-14-00-00.mp2\" MP2"},
      {"/rec/2024-01-31-14-00-00.ogg", "FILE \"2024-01-31-14-00-00.ogg\" OGG"},
      {"/rec/2024-01-31-14-00-00-2.wma", "FILE \"2024-01-31-14-00-00-2.wma\" WMA"},
      {"/rec.d/file", "FILE \"file\" "},
      {"relative.Mp3", "FILE \"relative.Mp3\" MP3"},
  };
  for (const auto &[path, line] : cases) EXPECT_EQ(CueFileLine(path), line) << path;
}

TEST(CueSheet, IndexTimeCountsFramesAt75PerSecond) {
  // The fields are minutes:seconds:frames, with frames rounded down: 12400 ms is 12 s plus 400 ms,
  // which is 30 frames, giving 00:12:30; 13 ms is 0.975 frames, giving 0, while 14 ms gives 1.
  const std::pair<uint64_t, std::string> cases[] = {
      {0, "00:00:00"},
      {12400, "00:12:30"},
      {220000, "03:40:00"},
      {999, "00:00:74"},
      {13, "00:00:00"},
      {14, "00:00:01"},
      {59999, "00:59:74"},
      {60000, "01:00:00"},
      {(3 * 3600 + 5 * 60 + 7) * 1000 + 500, "185:07:37"},
      {100ull * 3600 * 1000, "6000:00:00"},
  };
  for (const auto &[ms, text] : cases) EXPECT_EQ(CueIndexTime(ms), text) << ms;
}

TEST(CueSheet, TracksAndTheWholeSheetByteForByte) {
  std::vector<std::string> lines{CueFileLine("/rec/2024-01-31-14-00-00.mp3")};
  for (auto &line : CueTrackLines(1, "Artist A - Song A", 12400)) lines.push_back(line);
  for (auto &line : CueTrackLines(2, "Artist B - Song B", 220000)) lines.push_back(line);
  // Every line ends in CRLF, and track numbers are padded to two digits.
  EXPECT_EQ(CueSheetText(lines),
            "FILE \"2024-01-31-14-00-00.mp3\" MP3\r\n"
            "  TRACK 01 AUDIO\r\n"
            "    TITLE \"Artist A - Song A\"\r\n"
            "    INDEX 01 00:12:30\r\n"
            "  TRACK 02 AUDIO\r\n"
            "    TITLE \"Artist B - Song B\"\r\n"
            "    INDEX 01 03:40:00\r\n");
  // Titles go in as received: quotes, apostrophes, Latin-1 and UTF-8 bytes, line breaks.
  const std::string raw = "Rock \"n\" Roll It''s \xe9\xc3\xa9\r\nnext";
  // A three-digit track number is written as it is.
  EXPECT_EQ(CueTrackLines(100, raw, 0)[0], "  TRACK 100 AUDIO");
  EXPECT_EQ(CueTrackLines(100, raw, 0)[1], "    TITLE \"" + raw + "\"");
  EXPECT_EQ(CueSheetText({}), "");
}

TEST(CueSheet, WritingReplacesTheWholeFile) {
  TempDir dir;
  const std::string path = dir / "a.mp3.cue";
  // The shorter second write must leave no tail of the first, and the missing folder must throw
  // std::runtime_error.
  WriteCueSheetFile(path, "first version, longer than the second\r\n");
  WriteCueSheetFile(path, "second\r\n");
  EXPECT_EQ(ReadFileText(path), "second\r\n");
  struct stat info {};
  EXPECT_NE(::stat((path + ".tmp").c_str(), &info), 0);  // no temporary left behind
  EXPECT_THROW(WriteCueSheetFile(dir / "missing/folder/a.cue", "x"), std::runtime_error);
}

}  // namespace
