// A disk that fills while a slot records: a small tmpfs as the slot's folder.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>

#include "SlotTestSupport.h"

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
  f.Set("Folder", disk + "/rec");
  f.Set("Source", "Stream");
  f.Set("Samplerate", std::to_string(RATE));
  f.Set("Bitrate", "320");
  f.Set("FlatFilenames", "on");
  TSlotInfo &slot = f.Make();
  tone = std::make_unique<ToneFeeder>(slot, RATE);
  slot.NewFile();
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

}  // namespace
