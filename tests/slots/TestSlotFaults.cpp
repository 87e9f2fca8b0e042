// A disk that fills while a slot records: a small tmpfs as the slot's folder.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "SlotTestSupport.h"
#include "ToneBreaks.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int RATE = 44100;

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    disk = f.dir / "disk";
    fs::create_directories(disk);
    // Mounting needs the right to; elsewhere the disk-full path is covered by the unit test
    // with a replaced free-space query.
    if (geteuid() != 0 || mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=512k") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here";
    mounted = true;
  }
  void TearDown() override {
    tone.reset();
    f.Destroy();
    WaitForEncoders(10s);
    if (mounted) umount2(disk.c_str(), MNT_DETACH);
  }
  void Grow(const char *size) {
    ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", MS_REMOUNT, (std::string("size=") + size).c_str()), 0);
  }
  // A slot recording a tone onto the disk (with these settings besides), its first file
  // started.
  TSlotInfo &StartRecording(const std::string &format, const std::string &bitrate) {
    f.Set("Folder", disk + "/rec");
    f.Set("Source", "Stream");
    f.Set("Samplerate", std::to_string(RATE));
    f.Set("Format", format);
    f.Set("Bitrate", bitrate);
    f.Set("FlatFilenames", "on");
    TSlotInfo &slot = f.Make();
    tone = std::make_unique<ToneFeeder>(slot, RATE);
    slot.NewFile();
    return slot;
  }
  // Pushes audio faster than real time until the disk is full (bounded).
  void FillDisk(TSlotInfo &slot) {
    for (int i = 0; i < 120 && FreeBytesAvailable(disk) >= 64 * 1024; i++) {
      uint64_t before = slot.TotalBytes.load();
      tone->Push(RATE / 4);
      ASSERT_TRUE(WaitUntil([&] { return slot.TotalBytes.load() - before >= RATE / 4 * 8; }, 5s));
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_LT(FreeBytesAvailable(disk), 64 * 1024);
  }

  SlotFixture f;
  std::string disk;
  bool mounted = false;
  std::unique_ptr<ToneFeeder> tone;
};

TEST_F(FullDisk, IsShownAndTheSlotGoesOnWithTheNextFile) {
  TSlotInfo &slot = StartRecording("mp3", "320");
  ASSERT_TRUE(slot.IsRecording()) << slot.GetErrorText();
  const std::string first = slot.GetCurrentFile();
  FillDisk(slot);

  // The encoder goes on (lame loses what it cannot write); the slot says why nothing grows.
  EXPECT_FALSE(slot.CheckEncoder());
  EXPECT_FALSE(slot.CheckEncoder());
  EXPECT_TRUE(slot.IsRecording());
  EXPECT_EQ(slot.GetErrorText(), "Disk full, cannot write " + first);
  EXPECT_TRUE(f.Logged("Slot 1: Disk full, cannot write " + first));

  // A cut on the full disk: nothing crashes; what cannot be stored is logged.
  slot.NewFile();
  tone->Push(RATE / 2);
  std::this_thread::sleep_for(200ms);

  // Room again (as after the cleanup): the next file starts with its row.
  Grow("8m");
  slot.NewFile();
  ASSERT_TRUE(slot.IsRecording()) << slot.GetErrorText();
  EXPECT_NE(slot.CurrentRecordingId.load(), 0);
  EXPECT_EQ(slot.GetErrorText(), "");
  const uint64_t before = slot.TotalBytes.load();
  tone->Push(RATE / 2);
  ASSERT_TRUE(WaitUntil([&] { return slot.TotalBytes.load() - before >= RATE / 2 * 8; }, 5s));
  slot.EndFile();
  ASSERT_TRUE(WaitForEncoders(10s));
  auto rows = ReadRows(disk + "/rec");
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front().filename, fs::path(first).filename().string());
  ASSERT_TRUE(rows.back().duration);
  EXPECT_EQ(*rows.back().duration, 0.5);
  // The first file holds what fitted and is readable.
  EXPECT_GT(DecodedSeconds(first), 1.0);
}

TEST_F(FullDisk, FailedWmaWriterCostsNoAudio) {
  TSlotInfo &slot = StartRecording("wma", "128000");
  ASSERT_TRUE(slot.IsRecording()) << slot.GetErrorText();
  const std::string first = slot.GetCurrentFile();

  // Fed until the writer fails on the full disk and the tick notices (bounded).
  bool noticed = false;
  for (int i = 0; i < 400 && !noticed; i++) {
    const uint64_t before = slot.TotalBytes.load();
    tone->Push(RATE / 4);
    ASSERT_TRUE(WaitUntil([&] { return slot.TotalBytes.load() - before >= RATE / 4 * 8; }, 5s));
    noticed = slot.CheckEncoder();
  }
  ASSERT_TRUE(noticed);
  EXPECT_NE(slot.GetErrorText().find("WMA encoder cannot write " + first), std::string::npos)
      << slot.GetErrorText();
  EXPECT_TRUE(slot.AwaitingFile());
  tone->Push(RATE);
  ASSERT_TRUE(tone->WaitConsumed(slot, 0, 5s));

  // Room again: the new file takes what the failed one could not, and what came since.
  Grow("16m");
  slot.NewFile();
  ASSERT_TRUE(slot.IsRecording()) << slot.GetErrorText();
  tone->Push(RATE / 2);
  ASSERT_TRUE(tone->WaitConsumed(slot, 0, 5s));
  slot.EndFile();
  ASSERT_TRUE(WaitForEncoders(10s));

  auto rows = ReadRows(disk + "/rec");
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_TRUE(rows[1].duration);
  const double fed = static_cast<double>(tone->Frames()) / RATE;
  // The new file holds at least the 1.5 s fed after the failure, whole.
  const std::string second = disk + "/rec/" + rows[1].filename;
  EXPECT_GE(*rows[1].duration, 1.5);
  EXPECT_NEAR(DecodedSeconds(second), *rows[1].duration, 0.1);
  const ToneCheck check = CheckToneFile(second);
  EXPECT_TRUE(check.breaks.empty()) << Describe(check);
  // Between them the two files hold all that was fed: what the failed writer may not have
  // got onto the disk is taken again by the next file. (The first row's length may be
  // missing: the database shares the full disk.)
  const double held = DecodedSeconds(first) + DecodedSeconds(second);
  std::printf("failed WMA writer: fed %.3f s, the two files hold %.3f s\n", fed, held);
  EXPECT_GE(held, fed - 0.1);
  // What may be in both is about a packet of the muxer (a second here).
  EXPECT_LE(held, fed + 2.0);
}

}  // namespace
