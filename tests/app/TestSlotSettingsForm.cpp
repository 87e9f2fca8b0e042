// The settings dialog's rules in the web form's words: every field's text, what a form sent
// back changes (and what it refuses, with which words), and the documents the page reads.
// Real slots over the private ALSA devices of the app tests; no sound server.
#include <gtest/gtest.h>

#include <filesystem>

#include "AppTestDevices.h"
#include "SlotTestSupport.h"
#include "app/SlotSettingsForm.h"
#include "audio/devices/DeviceCatalogue.h"
#include "web/Json.h"

namespace {

class SettingsForm : public testing::Test {
 protected:
  void SetUp() override {
    InitEngineOnce();
    silence = DeviceItemNamed("WDM: Tessaret Silence");
    ASSERT_GE(silence, 0);
    fixture.Set("Name", "Studio A");
    fixture.Set("Source", "Stream");
    fixture.Set("StreamURL", "http://127.0.0.1:1/live.mp3");
    fixture.Set("Format", "ogg");
    fixture.Set("Bitrate", "192");
  }
  // The form as it opens, with fields changed; the reason of a refusal, or "".
  std::string Take(const WebParams &fields, SlotSettingsValues &values) {
    values = ReadSlotSettings(fixture.Slot());
    return TakeSettingsFields(fixture.Slot(), fields, values);
  }
  std::map<std::string, std::string> Texts(const SlotSettingsValues &values) {
    std::map<std::string, std::string> texts;
    for (const auto &[name, text] : SettingsFieldTexts(values)) texts[name] = text;
    return texts;
  }

  SlotFixture fixture;
  int silence = -1;
};

// The form sent back as it opened changes nothing; each field class takes its texts.
TEST_F(SettingsForm, EveryFieldClassTakesItsTexts) {
  TSlotInfo &slot = fixture.Make();
  const SlotSettingsValues opened = ReadSlotSettings(slot);
  WebParams all;
  for (const auto &pair : SettingsFieldTexts(opened)) all.push_back(pair);
  ASSERT_EQ(all.size(), 21u);
  SlotSettingsValues v;
  ASSERT_EQ(Take(all, v), "");
  EXPECT_EQ(Texts(v), Texts(opened));
  SlotSettingsChange change = CompareSlotSettings(slot, v);
  EXPECT_FALSE(change.InputChanged || change.EncoderChanged);

  const std::string key = DeviceKeyAt(silence);
  std::string lower = key;
  for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string folder = fixture.dir / "new folder";
  ASSERT_EQ(Take({{"Name", "Studio B – Früh"},
                  {"source", "Soundcard"},  // field names ignore case, as the file's keys
                  {"Device", lower},        // device keys too, as FindDevice
                  {"16bit", "on"},
                  {"Samplerate", "48000"},
                  {"NominalLevel", "-18"},
                  {"RecordDelay", "60"},
                  {"Folder", folder},
                  {"FlatFilenames", "on"},
                  {"NoAutoRotate", "on"},
                  {"CueSheet", "on"},
                  {"Format", "wma"},
                  {"Bitrate", "128000"},
                  {"Mode", "mono"},
                  {"EncoderOptions", "--abr \"x y\""},
                  {"CleanupDaysEnabled", "off"},
                  {"CleanupDays", "1"},
                  {"CleanupSpaceEnabled", "off"},
                  {"CleanupSpace", "32767"}},
                 v),
            "");
  auto texts = Texts(v);
  EXPECT_EQ(texts["Name"], "Studio B – Früh");
  EXPECT_EQ(texts["Source"], "Soundcard");
  EXPECT_EQ(texts["Device"], key);
  EXPECT_EQ(texts["StreamURL"], "http://127.0.0.1:1/live.mp3");  // not sent: as opened
  EXPECT_EQ(texts["16bit"], "on");
  EXPECT_EQ(texts["Samplerate"], "48000");
  EXPECT_EQ(texts["NominalLevel"], "-18");
  EXPECT_EQ(texts["RecordDelay"], "60");
  EXPECT_EQ(texts["Folder"], folder);
  EXPECT_EQ(texts["FlatFilenames"] + texts["NoAutoRotate"] + texts["CueSheet"], "ononon");
  EXPECT_EQ(texts["Format"], "wma");
  EXPECT_EQ(texts["Bitrate"], "128000");
  EXPECT_EQ(texts["Mode"], "mono");
  EXPECT_EQ(texts["EncoderOptions"], "--abr \"x y\"");
  EXPECT_EQ(texts["CleanupDaysEnabled"] + texts["CleanupSpaceEnabled"], "offoff");
  EXPECT_EQ(texts["CleanupDays"], "1");
  EXPECT_EQ(texts["CleanupSpace"], "32767");
  change = CompareSlotSettings(slot, v);
  EXPECT_TRUE(change.InputChanged && change.EncoderChanged);

  // An empty device and an empty address are taken (as the dialog takes them).
  ASSERT_EQ(Take({{"Device", ""}, {"StreamURL", ""}}, v), "");
  EXPECT_EQ(v.DeviceItem, -1);
  EXPECT_EQ(v.StreamURL, "");
}

// Whatever cannot be taken is refused with words that name the field; nothing the form
// refuses is half-checked.
TEST_F(SettingsForm, RefusalsNameTheFieldAndTheReason) {
  fixture.Make();
  std::filesystem::create_directories(fixture.dir / "folder");
  const std::string file = fixture.dir / "a file";
  WriteFileText(file, "x");
  struct Case {
    WebParams fields;
    std::string reason;
  };
  const Case cases[] = {
      {{{"Colour", "red"}}, "Unknown setting \"Colour\"."},
      {{{"Enabled", "off"}}, "Enabled is not a setting of this form: start and stop the slot instead."},
      {{{"SilenceThreshold", "-40"}},
       "SilenceThreshold is not a setting of this form: it is set in the settings file only."},
      {{{"Name", "A"}, {"name", "B"}}, "Name is given twice."},
      {{{"Name", "two\nlines"}}, "Name must not contain control characters (line breaks, tabs)."},
      {{{"EncoderOptions", "-q\t2"}},
       "EncoderOptions must not contain control characters (line breaks, tabs)."},
      {{{"Name", std::string(201, 'n')}}, "Name is longer than 200 characters."},
      {{{"Source", "soundcard"}}, "Source must be None, Soundcard or Stream, not \"soundcard\"."},
      {{{"Device", "WDM:999"}},
       "Device: no capture device has the key \"WDM:999\" (the list is /ws/devices)."},
      {{{"StreamURL", "file:///etc/passwd"}},
       "StreamURL must be an http:// or https:// address without blanks (or empty), not "
       "\"file:///etc/passwd\"."},
      {{{"StreamURL", "http://host/a b"}},
       "StreamURL must be an http:// or https:// address without blanks (or empty), not \"http://host/a "
       "b\"."},
      {{{"16bit", "yes"}}, "16bit must be on or off, not \"yes\"."},
      {{{"CueSheet", "On"}}, "CueSheet must be on or off, not \"On\"."},
      {{{"NominalLevel", "1"}}, "NominalLevel must be a whole number from -100 to 0, not \"1\"."},
      {{{"RecordDelay", "61"}}, "RecordDelay must be a whole number from 0 to 60, not \"61\"."},
      {{{"CleanupDays", "0"}}, "CleanupDays must be a whole number from 1 to 32767, not \"0\"."},
      {{{"CleanupSpace", "5.5"}}, "CleanupSpace must be a whole number from 0 to 32767, not \"5.5\"."},
      {{{"Samplerate", "1000000000"}},
       "Samplerate must be a whole number of Hz from 8000 to 192000, not \"1000000000\"."},
      {{{"Format", "MP3"}}, "Format must be mp3, mp2, ogg, wma or wmapro, not \"MP3\"."},
      {{{"Mode", "Stereo"}}, "Mode must be mono, stereo or jointstereo, not \"Stereo\"."},
      {{{"Bitrate", "12.5"}}, "The bit rate \"12.5\" is not a whole number above 0."},
      {{{"Bitrate", "0"}}, "The bit rate \"0\" is not a whole number above 0."},
      {{{"Folder", "recordings"}},
       "Folder must be an absolute path (beginning with \"/\"), not \"recordings\"."},
      {{{"Folder", ""}}, "Folder must be an absolute path (beginning with \"/\"), not \"\"."},
      {{{"Folder", file}}, "Folder \"" + file + "\" is a file, not a folder."},
      {{{"EncoderFilename", "/bin/sh"}},
       "EncoderFilename (the encoder program) is changed only in the desktop window's settings dialog or in "
       "the "
       "settings file, not from the web interface."},
      // No WMA Pro encoder here: the dialog's own words.
      {{{"Format", "wmapro"}}, WMA_NOT_SUPPORTED},
  };
  for (const auto &c : cases) {
    SlotSettingsValues v;
    EXPECT_EQ(Take(c.fields, v), c.reason) << c.fields.front().first << "=" << c.fields.front().second;
  }
}

// What the form opened with is taken back as it is, even where the form would refuse it as a
// change: values set in the file by hand must not block every other change.
TEST_F(SettingsForm, WhatTheFormOpenedWithIsAlwaysTakenBack) {
  fixture.Set("Folder", "relative/rec");
  fixture.Set("StreamURL", "mms://old.example/live");
  fixture.Set("Format", "wmapro");
  fixture.Set("Samplerate", "4000");
  fixture.Set("EncoderFilename", "/opt/enc/lame");
  TSlotInfo &slot = fixture.Make();
  WebParams all;
  for (const auto &pair : SettingsFieldTexts(ReadSlotSettings(slot))) all.push_back(pair);
  all[0].second = "Renamed";
  SlotSettingsValues v;
  ASSERT_EQ(Take(all, v), "");
  EXPECT_EQ(v.Name, "Renamed");
  EXPECT_EQ(v.Folder, "relative/rec");
  EXPECT_EQ(v.EncoderFilename, "/opt/enc/lame");
  EXPECT_EQ(v.Samplerate, "4000");
}

TEST_F(SettingsForm, TheDocumentsThePageReads) {
  fixture.Set("Device", "WDM:999");  // not on this machine
  fixture.Set("Format", "mp2");
  fixture.Set("Bitrate", "256");
  TSlotInfo &slot = fixture.Make();
  const std::string doc = WriteJson(SlotSettingsDocument(slot));
  // Every field as the form sends it back; the stored key the list lacks, apart.
  EXPECT_NE(doc.find("\"Device\": \"\""), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"StoredDevice\": \"WDM:999\""), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"Format\": \"mp2\""), std::string::npos) << doc;
  // MP2 opens with twolame's rates; the estimate of 256 kbit/s for 365 days.
  EXPECT_NE(doc.find("\"384\"]"), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"SpaceEstimate\": \"days (~962 GB)\""), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"Caption\": \"Ogg Vorbis (oggenc)\""), std::string::npos) << doc;

  const std::string wma = WriteJson(BitrateListDocument("wma", "mono", 44100));
  EXPECT_NE(wma.find("\"Change\": \"replace\""), std::string::npos) << wma;
  EXPECT_NE(wma.find("\"Unit\": \"bit\\/s\""), std::string::npos) << wma;
  const std::string pro = WriteJson(BitrateListDocument("wmapro", "stereo", 44100));
  EXPECT_NE(pro.find("\"Change\": \"unsupported\""), std::string::npos) << pro;
  EXPECT_NE(pro.find(WMA_NOT_SUPPORTED), std::string::npos) << pro;
  EXPECT_THROW(BitrateListDocument("flac", "stereo", 44100), std::invalid_argument);
  EXPECT_THROW(BitrateListDocument("mp3", "quad", 44100), std::invalid_argument);
  EXPECT_EQ(SpaceEstimateText("128000", "wma", "365"), "days (~481 GB)");
  EXPECT_EQ(SpaceEstimateText("96", "wma", "365"), "days");

  const std::string devices = WriteJson(DeviceListDocument());
  EXPECT_NE(devices.find("\"Name\": \"WDM: Tessaret Silence\""), std::string::npos) << devices;
  EXPECT_NE(devices.find("\"Kind\": \"ALSA\""), std::string::npos) << devices;
  EXPECT_NE(devices.find("\"ControlPanel\": false"), std::string::npos) << devices;
}

}  // namespace
