// The [Slot%d] sections: read with every default and fallback, written back in order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "TempDir.h"
#include "base/IniFile.h"
#include "slots/SlotConfiguration.h"

namespace {

// A slot's section read at creation and written back at the end, as the slot does.
class ConfigurationSlot : public SlotConfiguration {
 public:
  // Reads the section when it is built and writes it back when it is destroyed. Tests close the
  // slot's scope before ini.Flush, so the written keys are in the file.
  ConfigurationSlot(IniFile &settings, int index) { ReadConfiguration(settings, index); }
  ~ConfigurationSlot() { WriteConfiguration(); }
};

}  // namespace

namespace {

// A fixture with its own HOME (no user-dirs.dirs), so the music folder is $HOME/Music.
class SlotSections : public ::testing::Test {
 protected:
  // Saves HOME and XDG_CONFIG_HOME, then points HOME at the temporary directory and unsets
  // XDG_CONFIG_HOME. The default folder is then built from the temporary directory, not from the
  // user's settings.
  void SetUp() override {
    const char *home = std::getenv("HOME");
    const char *config = std::getenv("XDG_CONFIG_HOME");
    saved_home = home ? home : "";
    saved_config = config ? config : "";
    // had_config tells an unset variable apart from one set to an empty string.
    had_config = config != nullptr;
    setenv("HOME", dir.Path().c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
  }
  // XDG_CONFIG_HOME is set again only if it was set before SetUp. A test that sets it unsets it
  // itself.
  void TearDown() override {
    setenv("HOME", saved_home.c_str(), 1);
    if (had_config) setenv("XDG_CONFIG_HOME", saved_config.c_str(), 1);
  }
  std::string Music() const { return dir / "Music"; }
  std::string IniPath() const { return dir / "Tessaret.ini"; }

  TempDir dir;
  std::string saved_home, saved_config;
  bool had_config = false;
};

// Index 0 gives the section name "Slot0" but the name "Slot 1": the section count starts at zero
// and the name's count at one. The default folder is built from that name under the music folder.
TEST_F(SlotSections, EmptyFileGivesTheDefaults) {
  IniFile ini(IniPath());
  SlotConfiguration c;
  c.ReadConfiguration(ini, 0);
  EXPECT_EQ(c.SectionName(), "Slot0");
  EXPECT_EQ(c.Name, "Slot 1");
  EXPECT_TRUE(c.Enabled);
  EXPECT_EQ(c.Source, TSlotSource::None);
  EXPECT_EQ(c.Format, TSlotFormat::MP3);
  EXPECT_EQ(c.Bitrate, 128);
  EXPECT_EQ(c.Mode, TSlotMode::Stereo);
  EXPECT_EQ(c.Samplerate, 44100);
  // Right after a read, ActiveSamplerate equals Samplerate.
  EXPECT_EQ(c.ActiveSamplerate, 44100);
  EXPECT_EQ(c.Folder, Music() + "/Tessaret/Slot 1");
  EXPECT_TRUE(c.CleanupDaysEnabled);
  EXPECT_EQ(c.CleanupDays, 365);
  EXPECT_TRUE(c.CleanupSpaceEnabled);
  EXPECT_EQ(c.CleanupSpace, 5);
  EXPECT_EQ(c.SilenceThreshold, 0);
  EXPECT_EQ(c.SilenceAlarm, 0);
  EXPECT_EQ(c.NominalLevel, 0);
  EXPECT_EQ(c.RecordDelay, 0);
  EXPECT_FALSE(c.Use16Bit || c.ASIOWorkaround || c.FlatFilenames || c.NoAutoRotate || c.CueSheet);
  EXPECT_TRUE(c.VerifyCertificates);

  // Index 2 gives "Slot 3" as the name and "Slot2" as the section.
  SlotConfiguration third;
  third.ReadConfiguration(ini, 2);
  EXPECT_EQ(third.Name, "Slot 3");
  EXPECT_EQ(third.SectionName(), "Slot2");
}

// The whole section an empty file gets at exit, key for key in the write order, with
// ASIOWorkaround left out.
TEST_F(SlotSections, WritesEveryKeyInOrder) {
  {
    // The inner scope makes the destructor write before Flush. The outer scope closes the file
    // before its text is read.
    IniFile ini(IniPath());
    { ConfigurationSlot slot(ini, 0); }
    ini.Flush();
  }
  // Compares the whole text, so the order of the keys, the on/off spelling and the lowercase
  // format and mode words are fixed here.
  EXPECT_EQ(ReadFileText(IniPath()),
            "[Slot0]\n"
            "Enabled=on\n"
            "Name=Slot 1\n"
            "Folder=" +
                Music() +
                "/Tessaret/Slot 1\n"
                "FlatFilenames=off\n"
                "NoAutoRotate=off\n"
                "CueSheet=off\n"
                "Source=None\n"
                "Device=\n"
                "16bit=off\n"
                "NominalLevel=0\n"
                "StreamURL=\n"
                "VerifyCertificates=on\n"
                "RecordDelay=0\n"
                "Format=mp3\n"
                "Bitrate=128\n"
                "Samplerate=44100\n"
                "Mode=stereo\n"
                "EncoderOptions=\n"
                "EncoderFilename=\n"
                "CleanupDaysEnabled=on\n"
                "CleanupDays=365\n"
                "CleanupSpaceEnabled=on\n"
                "CleanupSpace=5\n"
                "SilenceThreshold=0\n"
                "SilenceAlarm=0\n");
}

// One key's stored text, or nullptr for an absent key, and the text the section holds after one
// read and write.
struct FallbackCase {
  const char *key;
  const char *stored;   // nullptr: key absent
  const char *written;  // the value the section holds after a run
};

// On/off switches count as on only for the exact "on" and write anything else back as off, while
// VerifyCertificates counts as off only for the exact "off". Mode, Format and Source compare
// case-sensitively: unknown text falls back to mono, mp3 and None. Numbers that do not parse keep
// the default, and NominalLevel keeps only 16 bits, so 70000 becomes 4464 and 32768 becomes
// -32768.
TEST_F(SlotSections, FallbacksAreWrittenBackAsRead) {
  const FallbackCase cases[] = {
      {"Enabled", "On", "off"},
      {"Enabled", "off", "off"},
      {"Enabled", "", "off"},
      {"Mode", "Stereo", "mono"},
      {"Mode", "JOINTSTEREO", "mono"},
      {"Mode", "jointstereo", "jointstereo"},
      {"Mode", nullptr, "stereo"},
      {"Mode", "", "mono"},
      {"Format", "wav", "mp3"},
      {"Format", "MP2", "mp3"},
      {"Format", "wmapro", "wmapro"},
      {"Format", "ogg", "ogg"},
      {"Source", "Stream", "Stream"},
      {"Source", "Soundcard", "Soundcard"},
      {"Source", "soundcard", "None"},
      {"Source", "None", "None"},
      {"Source", "whatever", "None"},
      {"NominalLevel", "70000", "4464"},
      {"NominalLevel", "-12", "-12"},
      {"NominalLevel", "32768", "-32768"},
      {"NominalLevel", "-32769", "32767"},
      {"NominalLevel", "-5.5", "0"},
      {"Bitrate", "abc", "128"},
      {"Bitrate", "64000", "64000"},
      {"Samplerate", "48000", "48000"},
      {"Samplerate", "48 kHz", "44100"},
      {"CleanupDays", "-3", "-3"},
      {"CleanupSpaceEnabled", "ON", "off"},
      {"16bit", "on", "on"},
      {"CueSheet", "on", "on"},
      // Only the exact "off" switches the certificate check off.
      {"VerifyCertificates", "off", "off"},
      {"VerifyCertificates", "OFF", "on"},
      {"VerifyCertificates", "no", "on"},
      {"VerifyCertificates", "", "on"},
      {"VerifyCertificates", nullptr, "on"},
      {"Device", "hw:CARD=PCH,DEV=0 (Soundcard \"x\")", "hw:CARD=PCH,DEV=0 (Soundcard \"x\")"},
      {"EncoderOptions", "--preset=standard -q 2", "--preset=standard -q 2"},
  };
  for (const auto &c : cases) {
    // Each case has its own directory, so no case sees another's file.
    TempDir run;
    // An absent key gives an empty file. The section is written as "[slot0]" and is still read as
    // "Slot0", so section names match whatever their case.
    std::string stored = c.stored ? std::string("[slot0]\n") + c.key + "=" + c.stored + "\n" : "";
    WriteFileText(run / "t.ini", stored);
    {
      IniFile ini(run / "t.ini");
      { ConfigurationSlot slot(ini, 0); }
      ini.Flush();
    }
    IniFile after(run / "t.ini");
    // The "<absent>" default shows up in the failure message if the key was not written at all.
    EXPECT_EQ(after.ReadString("Slot0", c.key, "<absent>"), c.written)
        << c.key << "=" << (c.stored ? c.stored : "(absent)");
  }
}

TEST_F(SlotSections, NominalLevelIsKeptInSixteenBits) {
  IniFile ini(IniPath());
  ini.WriteString("Slot0", "NominalLevel", "70000");
  SlotConfiguration c;
  c.ReadConfiguration(ini, 0);
  // 70000 - 65536 = 4464.
  EXPECT_EQ(c.NominalLevel, 4464);
}

TEST_F(SlotSections, DefaultFolderIsBuiltFromTheNameJustRead) {
  // user-dirs.dirs in XDG_CONFIG_HOME names the music folder, and $HOME in it is expanded to the
  // temporary directory.
  WriteFileText(dir / "user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Muziek\"\n");
  setenv("XDG_CONFIG_HOME", dir.Path().c_str(), 1);
  IniFile ini(IniPath());
  ini.WriteString("Slot1", "Name", "Radio Eins");
  SlotConfiguration c;
  // The default folder uses the Name just read from the same section, not the default name.
  c.ReadConfiguration(ini, 1);
  EXPECT_EQ(c.Name, "Radio Eins");
  EXPECT_EQ(c.Folder, dir / "Muziek/Tessaret/Radio Eins");
  ini.WriteString("Slot1", "Folder", "/srv/rec");
  // A second read on the same object replaces the folder with the stored one.
  c.ReadConfiguration(ini, 1);
  EXPECT_EQ(c.Folder, "/srv/rec");
  // Unset here because TearDown restores XDG_CONFIG_HOME only if it existed before the test.
  unsetenv("XDG_CONFIG_HOME");
}

// A changed sample rate reaches the file at the end of the run, while the chain keeps the
// rate it was built with; ASIOWorkaround (set by hand) and unknown keys survive the run.
TEST_F(SlotSections, RunKeepsWhatItDoesNotOwn) {
  WriteFileText(IniPath(),
                "[Slot0]\n"
                "ASIOWorkaround=on\n"
                "MyNote=keep me\n"
                "Samplerate=44100\n"
                "[Other]\n"
                "X=1\n");
  {
    IniFile ini(IniPath());
    {
      // The section is written when this scope ends, after the fields below have changed.
      ConfigurationSlot slot(ini, 0);
      EXPECT_TRUE(slot.ASIOWorkaround);
      // A changed Samplerate leaves ActiveSamplerate at the value read at creation.
      slot.Samplerate = 48000;
      EXPECT_EQ(slot.ActiveSamplerate, 44100);
      slot.ASIOWorkaround = false;  // no control changes it; the file keeps its text
    }
    ini.Flush();
  }
  IniFile after(IniPath());
  // ASIOWorkaround is never written, so the hand-written "on" stays even though the object ended
  // with false.
  EXPECT_EQ(after.ReadString("Slot0", "ASIOWorkaround", ""), "on");
  EXPECT_EQ(after.ReadString("Slot0", "MyNote", ""), "keep me");
  EXPECT_EQ(after.ReadInteger("Slot0", "Samplerate", 0), 48000);
  EXPECT_EQ(after.ReadString("Other", "X", ""), "1");
  SlotConfiguration next;
  // The next read takes the written 48000 as its ActiveSamplerate.
  next.ReadConfiguration(after, 0);
  EXPECT_TRUE(next.ASIOWorkaround);
  EXPECT_EQ(next.ActiveSamplerate, 48000);
}

// Values with '=', '?' and '&' survive the write and the read. Index 3 gives the section "Slot3"
// and the default name "Slot 4".
TEST_F(SlotSections, EditedFieldsRoundTrip) {
  {
    IniFile ini(IniPath());
    {
      ConfigurationSlot slot(ini, 3);
      slot.Name = "Studio = B";
      slot.Enabled = false;
      slot.Source = TSlotSource::Stream;
      slot.StreamURL = "http://127.0.0.1:8000/live?x=1&y=2";
      slot.Format = TSlotFormat::WMAPro;
      slot.Mode = TSlotMode::JointStereo;
      slot.NominalLevel = -18;
      slot.RecordDelay = 30;
      slot.FlatFilenames = true;
      slot.NoAutoRotate = true;
      slot.CueSheet = true;
      slot.CleanupDaysEnabled = false;
      slot.CleanupSpace = 200;
      slot.SilenceThreshold = -50;
      slot.SilenceAlarm = 45;
    }
    ini.Flush();
  }
  IniFile ini(IniPath());
  SlotConfiguration c;
  c.ReadConfiguration(ini, 3);
  EXPECT_EQ(c.Name, "Studio = B");
  EXPECT_FALSE(c.Enabled);
  EXPECT_EQ(c.Source, TSlotSource::Stream);
  EXPECT_EQ(c.StreamURL, "http://127.0.0.1:8000/live?x=1&y=2");
  EXPECT_EQ(c.Format, TSlotFormat::WMAPro);
  EXPECT_EQ(c.Mode, TSlotMode::JointStereo);
  EXPECT_EQ(c.NominalLevel, -18);
  EXPECT_EQ(c.RecordDelay, 30);
  EXPECT_TRUE(c.FlatFilenames && c.NoAutoRotate && c.CueSheet);
  EXPECT_FALSE(c.CleanupDaysEnabled);
  EXPECT_EQ(c.CleanupSpace, 200);
  EXPECT_EQ(c.SilenceThreshold, -50);
  EXPECT_EQ(c.SilenceAlarm, 45);
  // The folder was written, so a later rename does not move the recordings.
  EXPECT_EQ(c.Folder, Music() + "/Tessaret/Slot 4");
}

}  // namespace
