// The settings dialog's rules without a window: the opening values, the device list, the
// bit-rate lists, the space estimate, the up-downs, the check before OK and what OK stores
// and reports. A private ALSA configuration gives the catalogue devices of its own; no sound
// server is started or reached.
#include <gtest/gtest.h>

#include <functional>

#include "AppTestDevices.h"
#include "SlotTestSupport.h"
#include "app/SlotSettings.h"
#include "audio/devices/DeviceCatalogue.h"

namespace {

// Forwards to DeviceItemNamed. The callers treat a negative index as not found.
int ItemNamed(const std::string &name) { return DeviceItemNamed(name); }

// The box lists the catalogue's device names in catalogue order. DeviceKeyAt and DevicePosition
// convert between item and key in both directions.
TEST(SlotSettingsRules, TheDeviceBoxIsTheCatalogueInOrder) {
  const auto &list = DeviceList();
  std::vector<std::string> items = DeviceItems();
  ASSERT_EQ(items.size(), list.size());
  ASSERT_FALSE(items.empty());
  for (size_t i = 0; i < list.size(); i++) {
    EXPECT_EQ(items[i], list[i].device->Name);
    EXPECT_EQ(DeviceKeyAt(static_cast<int>(i)), list[i].key);
    EXPECT_EQ(DevicePosition(list[i].key), static_cast<int>(i));
    // Only a JACK pair ("ASIO") has a control panel; a JACK server another program runs
    // may be listed here too.
    EXPECT_EQ(DeviceHasControlPanel(static_cast<int>(i)), list[i].key.starts_with("ASIO:")) << list[i].key;
  }
  // DevicePosition compares keys without regard to case: the lowercased key still finds the same
  // item.
  const int silence = ItemNamed("WDM: Tessaret Silence");
  ASSERT_GE(silence, 0);
  std::string lower = list[silence].key;
  for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(DevicePosition(lower), silence);
  // Empty, negative, out-of-range and unknown-prefix keys all give -1.
  for (const std::string &key :
       {std::string(), std::string("WDM:-1"), std::string("WDM:999"), std::string("WASAPI:none")})
    EXPECT_EQ(DevicePosition(key), -1) << key;
  // -1 and the list's size lie just outside the list. Both give no key and no control panel, and
  // asking for the panel does not throw.
  for (int item : {-1, static_cast<int>(list.size())}) {
    EXPECT_EQ(DeviceKeyAt(item), "");
    EXPECT_FALSE(DeviceHasControlPanel(item));
    EXPECT_NO_THROW(ShowDeviceControlPanel(item));
  }
}

// The captions match kbit = 1024 bit/s and GB = 2^30 bytes, with the result cut to a whole number.
// 128 kbit/s is 16384 bytes/s, and 16384 × 86400 × 365 / 2^30 ≈ 481.2. WMA and WMA Pro take bit/s
// and divide by 1000. A bit rate that is no whole number above 0, or a WMA rate under 100, gives
// no estimate. Format -1 is counted in kbit/s.
TEST(SlotSettingsRules, SpaceEstimateCaptions) {
  constexpr int MP3 = 0, MP2 = 1, OGG = 2, WMA = 3, WMAPRO = 4;
  struct Case {
    const char *bitrate;
    int format;
    const char *days;
    const char *caption;
  };
  const Case cases[] = {
      {"128", MP3, "365", "days (~481 GB)"},  // 481.2 cut towards zero
      {"320", MP3, "365", "days (~1203 GB)"},
      {"192", MP3, "365", "days (~721 GB)"},  // 721.8 cut towards zero
      {"192", OGG, "365", "days (~721 GB)"},
      {"384", MP2, "30", "days (~118 GB)"},
      {" 128 ", MP3, "365", "days (~481 GB)"},
      {"128", MP3, "", "days (~0 GB)"},  // days that are no number count as 0
      {"128", MP3, "1x", "days (~0 GB)"},
      {"128", WMA, "365", "days (~0 GB)"},  // a kbit/s text kept after a change to WMA: 128 div 1000
      {"96", WMA, "365", "days"},           // below 100 for WMA
      {"99", WMAPRO, "365", "days"},
      {"128000", WMA, "365", "days (~481 GB)"},
      {"128000", WMAPRO, "365", "days (~481 GB)"},
      {"", MP3, "365", "days"},
      {"0", MP3, "365", "days"},
      {"-128", MP3, "365", "days"},
      {"12.5", MP3, "365", "days"},
      {"128", -1, "365", "days (~481 GB)"},
      // Near the 32-bit limits the product needs more than 64 bits.
      {"2147483647", MP3, "2147483647", "days (~47498902275686400 GB)"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(SpaceEstimateCaption(c.bitrate, c.format, c.days), c.caption)
        << c.bitrate << " format " << c.format << " days " << c.days;
}

// Called before the encoder is asked for WMA rates. MP3 (0) and OGG (2) both replace the list with
// the same fourteen kbit/s values.
TEST(SlotSettingsRules, BitrateListsPerFormat) {
  InitEngineOnce();
  const std::vector<std::string> kbps = {"32",  "40",  "48",  "56",  "64",  "80",  "96",
                                         "112", "128", "160", "192", "224", "256", "320"};
  for (int format : {0, 2}) {
    BitrateList list = FormatBitrates(format, 1, 44100);
    EXPECT_EQ(list.change, BitrateListChange::Replace);
    EXPECT_EQ(list.items, kbps);
  }
  // MP2 and no format leave the list as it is; MP2 opens with twolame's rates.
  EXPECT_EQ(FormatBitrates(1, 1, 44100).change, BitrateListChange::Keep);
  EXPECT_EQ(FormatBitrates(-1, 1, 44100).change, BitrateListChange::Keep);
  // OpeningBitrates gives MP2's list, from 32 to 384, for a dialog that opens on MP2, and nothing
  // for MP3.
  EXPECT_EQ(OpeningBitrates(1).front(), "32");
  EXPECT_EQ(OpeningBitrates(1).back(), "384");
  EXPECT_TRUE(OpeningBitrates(0).empty());

  // WMA: the encoder's rates in bit/s, ascending, for the stored rate and the channels of the mode.
  for (int mode : {0, 1, 2}) {
    BitrateList list = FormatBitrates(3, mode, 44100);
    ASSERT_EQ(list.change, BitrateListChange::Replace) << mode;
    ASSERT_FALSE(list.items.empty());
    int previous = 0;
    for (const std::string &item : list.items) {
      int rate = std::stoi(item);
      EXPECT_GE(rate, 1000) << item;
      EXPECT_GT(rate, previous) << item;
      previous = rate;
    }
  }
  // No WMA Pro encoder on this system: no list, and the dialog says so.
  BitrateList pro = FormatBitrates(4, 1, 44100);
  EXPECT_EQ(pro.change, BitrateListChange::NoWmaRates);
  EXPECT_TRUE(pro.items.empty());
}

// UpDownPosition takes the text if it is a whole number and holds it within the range, and
// otherwise keeps the current position. "0" becomes 1 for the days, -500 becomes -100 and 6
// becomes 0 for the nominal level. "99999999999" is too large to read, so 7 stays.
TEST(SlotSettingsRules, UpDownPositionsFollowWholeNumbersWithinTheirRange) {
  struct Case {
    const char *text;
    int position;
    UpDownRange range;
    int expected;
  };
  const Case cases[] = {
      {"30", 365, CLEANUP_DAYS_RANGE, 30},      {"", 365, CLEANUP_DAYS_RANGE, 365},
      {"3x", 365, CLEANUP_DAYS_RANGE, 365},     {"0", 365, CLEANUP_DAYS_RANGE, 1},
      {"99999", 5, CLEANUP_SPACE_RANGE, 32767}, {"-12", 0, NOMINAL_LEVEL_RANGE, -12},
      {"-500", 0, NOMINAL_LEVEL_RANGE, -100},   {"6", -6, NOMINAL_LEVEL_RANGE, 0},
      {"61", 0, RECORD_DELAY_RANGE, 60},        {"99999999999", 7, RECORD_DELAY_RANGE, 7},
  };
  for (const auto &c : cases)
    EXPECT_EQ(UpDownPosition(c.text, c.position, c.range), c.expected) << '"' << c.text << '"';
}

class SlotSettings : public testing::Test {
 protected:
  // A Stream slot with the silence device, a stream URL nothing is expected to listen on, ogg at
  // 192 in joint stereo and 48000 Hz. Tests add their own settings and then call Make.
  void SetUp() override {
    silence = ItemNamed("WDM: Tessaret Silence");
    // Without the silence device, the assertion ends the test here.
    ASSERT_GE(silence, 0);
    fixture.Set("Name", "Studio A");
    fixture.Set("Source", "Stream");
    fixture.Set("Device", DeviceKeyAt(silence));
    fixture.Set("StreamURL", "http://127.0.0.1:1/live.mp3");
    fixture.Set("Bitrate", "192");
    fixture.Set("Format", "ogg");
    fixture.Set("Mode", "jointstereo");
    fixture.Set("Samplerate", "48000");
  }
  TSlotInfo &Make() { return fixture.Make(); }

  SlotFixture fixture;
  int silence = -1;
};

// Format item 2 is ogg and mode item 2 is joint stereo. The RecordDelay of 100 is held at 60,
// CleanupDays keeps 16 bits, and the CleanupSpace of -3 is held at 0.
TEST_F(SlotSettings, TheDialogOpensWithTheSlotsValues) {
  fixture.Set("NominalLevel", "-12");
  fixture.Set("RecordDelay", "100");
  fixture.Set("CleanupDays", "70000");  // low 16 bits: 4464
  fixture.Set("CleanupSpace", "-3");
  fixture.Set("CueSheet", "on");
  TSlotInfo &slot = Make();
  SlotSettingsValues v = ReadSlotSettings(slot);
  EXPECT_EQ(v.Name, "Studio A");
  EXPECT_EQ(v.Source, TSlotSource::Stream);
  EXPECT_EQ(v.DeviceItem, silence);
  EXPECT_EQ(v.StreamURL, "http://127.0.0.1:1/live.mp3");
  EXPECT_EQ(v.Bitrate, "192");
  EXPECT_EQ(v.FormatItem, 2);
  EXPECT_EQ(v.ModeItem, 2);
  EXPECT_EQ(v.Samplerate, "48000");
  EXPECT_EQ(v.Folder, fixture.folder);
  EXPECT_EQ(v.NominalLevel, -12);
  EXPECT_EQ(v.RecordDelay, 60);  // held within the up-down's range
  EXPECT_EQ(v.CleanupDays, 4464);
  EXPECT_EQ(v.CleanupSpace, 0);
  EXPECT_TRUE(v.CueSheet);
  EXPECT_TRUE(v.CleanupDaysEnabled && v.CleanupSpaceEnabled);

  // A stored key that names no device: no selection.
  fixture.Destroy();
  fixture.Set("Device", "WDM:999");
  EXPECT_EQ(ReadSlotSettings(Make()).DeviceItem, -1);
}

// The input changes with the source, the device and the stream URL, where case counts. The encoder
// changes with the bit rate's value, the folder, flat names, format, mode, encoder options and
// program. " 192" is compared as the number 192. The sample rate and the remaining fields flag
// neither.
TEST_F(SlotSettings, OkReportsWhatChangedForTheController) {
  struct Case {
    const char *what;
    std::function<void(SlotSettingsValues &)> edit;
    bool input, encoder;
  };
  const Case cases[] = {
      {"nothing", [](SlotSettingsValues &) {}, false, false},
      {"bit rate", [](SlotSettingsValues &v) { v.Bitrate = "256"; }, false, true},
      {"same bit rate with blanks", [](SlotSettingsValues &v) { v.Bitrate = " 192"; }, false, false},
      {"stream URL", [](SlotSettingsValues &v) { v.StreamURL += "?x"; }, true, false},
      {"stream URL's case", [](SlotSettingsValues &v) { v.StreamURL = "HTTP://127.0.0.1:1/live.mp3"; }, true,
       false},
      {"sample rate", [](SlotSettingsValues &v) { v.Samplerate = "44100"; }, false, false},
      {"source", [](SlotSettingsValues &v) { v.Source = TSlotSource::Soundcard; }, true, false},
      {"no device", [](SlotSettingsValues &v) { v.DeviceItem = -1; }, true, false},
      {"folder", [](SlotSettingsValues &v) { v.Folder += "2"; }, false, true},
      {"flat names", [](SlotSettingsValues &v) { v.FlatFilenames = true; }, false, true},
      {"format", [](SlotSettingsValues &v) { v.FormatItem = 0; }, false, true},
      {"mode", [](SlotSettingsValues &v) { v.ModeItem = 1; }, false, true},
      {"encoder options", [](SlotSettingsValues &v) { v.EncoderOptions = "-q 2"; }, false, true},
      {"encoder program", [](SlotSettingsValues &v) { v.EncoderFilename = "/usr/bin/oggenc"; }, false, true},
      {"URL and format",
       [](SlotSettingsValues &v) {
         v.StreamURL = "http://other/";
         v.FormatItem = 1;
       },
       true, true},
      {"the rest",
       [](SlotSettingsValues &v) {
         v.Name = "Studio B";
         v.NominalLevel = -20;
         v.RecordDelay = 5;
         v.Use16Bit = true;
         v.NoAutoRotate = true;
         v.CueSheet = true;
         v.CleanupDaysEnabled = false;
         v.CleanupDays = 30;
         v.CleanupSpaceEnabled = false;
         v.CleanupSpace = 50;
       },
       false, false},
  };
  TSlotInfo &slot = Make();
  const SlotSettingsValues loaded = ReadSlotSettings(slot);
  for (const auto &c : cases) {
    // Each case starts from a copy of the loaded values, so edits do not pile up.
    SlotSettingsValues v = loaded;
    c.edit(v);
    SlotSettingsChange change = CompareSlotSettings(slot, v);
    EXPECT_EQ(change.InputChanged, c.input) << c.what;
    EXPECT_EQ(change.EncoderChanged, c.encoder) << c.what;
  }

  // A stored key that matches no device is not kept by OK: the empty key is a change of
  // input, while an empty stored key stays unchanged.
  fixture.Destroy();
  fixture.Set("Device", "WDM:999");
  TSlotInfo &unknown = Make();
  // "WDM:999" opens with no selection, and no selection stores the empty key, which differs from
  // the stored one.
  EXPECT_TRUE(CompareSlotSettings(unknown, ReadSlotSettings(unknown)).InputChanged);
  fixture.Destroy();
  fixture.Set("Device", "");
  TSlotInfo &empty = Make();
  EXPECT_FALSE(CompareSlotSettings(empty, ReadSlotSettings(empty)).InputChanged);
}

// A bit rate that is no whole number above 0 makes StoreSlotSettings return the message and change
// nothing. "99999999999" fails too, being too large to read.
TEST_F(SlotSettings, ABitRateThatIsNoWholeNumberStoresNothing) {
  TSlotInfo &slot = Make();
  for (const char *bitrate : {"abc", "", "12.5", "128k", "0", "-64", "99999999999"}) {
    SlotSettingsValues v = ReadSlotSettings(slot);
    v.Name = "Changed";
    v.Source = TSlotSource::None;
    v.FormatItem = 0;
    v.Bitrate = bitrate;
    // Both flags are preset to true, so the test shows that a failed store leaves them untouched.
    SlotSettingsChange change{true, true};
    std::string problem = StoreSlotSettings(slot, v, change);
    EXPECT_EQ(problem, std::string("The bit rate \"") + bitrate + "\" is not a whole number above 0.");
    EXPECT_EQ(slot.Name, "Studio A") << bitrate;
    EXPECT_EQ(slot.Source, TSlotSource::Stream);
    EXPECT_EQ(slot.Format, TSlotFormat::OGG);
    EXPECT_EQ(slot.Bitrate, 192);
    EXPECT_TRUE(change.InputChanged && change.EncoderChanged) << "results untouched";
  }
}

// A successful store returns empty text and sets both flags. " 256 " is read without its blanks,
// format item 1 is MP2 and mode item 0 is mono. Enabled is not touched.
TEST_F(SlotSettings, OkStoresEveryEditedField) {
  TSlotInfo &slot = Make();
  SlotSettingsValues v = ReadSlotSettings(slot);
  v.Name = "Studio B";
  v.Source = TSlotSource::Soundcard;
  v.DeviceItem = silence;
  v.StreamURL = "http://example.invalid/";
  v.NominalLevel = -20;
  v.RecordDelay = 5;
  v.Use16Bit = true;
  v.FormatItem = 1;
  v.Bitrate = " 256 ";
  v.ModeItem = 0;
  v.Samplerate = "32000";
  v.EncoderOptions = "--verbose";
  v.EncoderFilename = "/usr/bin/twolame";
  v.Folder = fixture.dir / "other";
  v.FlatFilenames = true;
  v.NoAutoRotate = true;
  v.CueSheet = true;
  v.CleanupDaysEnabled = false;
  v.CleanupDays = 30;
  v.CleanupSpaceEnabled = false;
  v.CleanupSpace = 50;
  SlotSettingsChange change;
  ASSERT_EQ(StoreSlotSettings(slot, v, change), "");
  EXPECT_TRUE(change.InputChanged);
  EXPECT_TRUE(change.EncoderChanged);
  EXPECT_EQ(slot.GetName(), "Studio B");
  EXPECT_EQ(slot.Source, TSlotSource::Soundcard);
  EXPECT_EQ(slot.Device, DeviceKeyAt(silence));
  EXPECT_EQ(slot.GetStreamURL(), "http://example.invalid/");
  EXPECT_EQ(slot.NominalLevel, -20);
  EXPECT_EQ(slot.RecordDelay, 5);
  EXPECT_TRUE(slot.Use16Bit);
  EXPECT_EQ(slot.Format, TSlotFormat::MP2);
  EXPECT_EQ(slot.Bitrate, 256);
  EXPECT_EQ(slot.Mode, TSlotMode::Mono);
  EXPECT_EQ(slot.Samplerate, 32000);
  EXPECT_EQ(slot.ActiveSamplerate, 48000) << "the chain keeps its rate until the next start";
  EXPECT_EQ(slot.EncoderOptions, "--verbose");
  EXPECT_EQ(slot.EncoderFilename, "/usr/bin/twolame");
  EXPECT_EQ(slot.GetFolder(), fixture.dir / "other");
  EXPECT_TRUE(slot.FlatFilenames && slot.NoAutoRotate && slot.CueSheet);
  EXPECT_FALSE(slot.CleanupDaysEnabled);
  EXPECT_EQ(slot.CleanupDays, 30);
  EXPECT_FALSE(slot.CleanupSpaceEnabled);
  EXPECT_EQ(slot.CleanupSpace, 50);
  EXPECT_TRUE(slot.Enabled) << "only Start and Stop change it";

  // A sample rate that is no whole number above 0 keeps the stored one; positions outside
  // their ranges are held within them; no device stores the empty key.
  for (const char *rate : {"fast", "0", "-44100", ""}) {
    // Each round also checks the limits: NominalLevel 40 is held at 0, CleanupDays 0 at 1, and
    // device item -1 stores the empty key.
    v.Samplerate = rate;
    v.NominalLevel = 40;
    v.CleanupDays = 0;
    v.DeviceItem = -1;
    ASSERT_EQ(StoreSlotSettings(slot, v, change), "");
    EXPECT_EQ(slot.Samplerate, 32000) << rate;
    EXPECT_EQ(slot.NominalLevel, 0);
    EXPECT_EQ(slot.CleanupDays, 1);
    EXPECT_EQ(slot.Device, "");
  }
  // Written back at the end as stored.
  fixture.Destroy();
  EXPECT_EQ(fixture.ini->ReadString("Slot0", "Name", ""), "Studio B");
  EXPECT_EQ(fixture.ini->ReadString("Slot0", "Format", ""), "mp2");
  EXPECT_EQ(fixture.ini->ReadString("Slot0", "Bitrate", ""), "256");
  EXPECT_EQ(fixture.ini->ReadString("Slot0", "Samplerate", ""), "32000");
}

}  // namespace
