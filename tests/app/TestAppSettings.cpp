/*
 * Tests that the general and web-server setting readers turn INI text into values or defaults, and
 * that writing back keeps stored text as it was. Each case builds an IniFixture from literal file
 * text, then calls a Read function or WebServerSettings::Read on its IniFile. The round-trip tests
 * then call Write and compare the flushed file byte for byte, which also checks key order. The
 * version test checks the label against a build constant and checks that file-version parts can be
 * read.
 */
#include <gtest/gtest.h>

#include "TempDir.h"
#include "app/AppSettings.h"
#include "app/Version.h"
#include "base/IniFile.h"

namespace {

// An IniFile over a fresh file holding text.
struct IniFixture {
  // Members are destroyed in reverse order, so the IniFile goes before the folder holding its file
  // is removed.
  TempDir dir;
  std::unique_ptr<IniFile> ini;
  explicit IniFixture(const std::string &text) {
    // The file holds the text before the IniFile is built over it.
    WriteFileText(dir / "Tessaret.ini", text);
    ini = std::make_unique<IniFile>(dir / "Tessaret.ini");
  }
  // Flushes pending writes and returns the raw file, so tests see exact key order and spacing.
  std::string Flushed() {
    ini->Flush();
    return ReadFileText(dir / "Tessaret.ini");
  }
};

TEST(GeneralSettings, SlotCount) {
  // A null value means an empty file with no key. Values above 99 clamp to 99 ("100" and
  // "2147483647" both give 99). Negatives, fractions, words and blanks give the default 4.
  // Surrounding blanks and a leading plus are accepted. A number beyond int range ("99999999999")
  // gives the default rather than the clamp.
  const std::pair<const char *, int> cases[] = {
      {nullptr, 4}, {"0", 0},   {"1", 1},   {"16", 16}, {"99", 99}, {"100", 99}, {"2147483647", 99},
      {"-1", 4},    {"abc", 4}, {"3.5", 4}, {"", 4},    {" 7 ", 7}, {"+8", 8},   {"99999999999", 4},
  };
  for (const auto &[value, expected] : cases) {
    IniFixture f(value ? std::string("[General]\nSlotCount=") + value + "\n" : "");
    // The streamed value names the failing case.
    EXPECT_EQ(ReadSlotCount(*f.ini), expected) << (value ? value : "(absent)");
  }
}

TEST(GeneralSettings, TimeSlotLength) {
  // Unlike SlotCount, zero falls back to the default 60 here, and no upper clamp shows up ("1440"
  // stays 1440).
  const std::pair<const char *, int> cases[] = {
      {nullptr, 60}, {"15", 15}, {"1440", 1440}, {"7", 7}, {"0", 60}, {"-5", 60}, {"x", 60},
  };
  for (const auto &[value, expected] : cases) {
    IniFixture f(value ? std::string("[General]\nTimeSlotLength=") + value + "\n" : "");
    EXPECT_EQ(ReadTimeSlotLength(*f.ini), expected) << (value ? value : "(absent)");
  }
}

TEST(GeneralSettings, OnlyExactOffSkipsTheCloseQuestion) {
  // Only lowercase "off" turns the question off; "OFF", "Off", "no" and empty all keep it.
  const std::pair<const char *, bool> cases[] = {
      {nullptr, true}, {"on", true}, {"off", false}, {"OFF", true}, {"Off", true}, {"no", true}, {"", true},
  };
  for (const auto &[value, expected] : cases) {
    IniFixture f(value ? std::string("[General]\nCloseConfirmation=") + value + "\n" : "");
    EXPECT_EQ(ReadCloseConfirmation(*f.ini), expected) << (value ? value : "(absent)");
  }
}

TEST(GeneralSettings, OnlyExactOffSwitchesTheCertificateCheckOff) {
  // "0" and "Off" do not count as off; only the exact lowercase word does.
  const std::pair<const char *, bool> cases[] = {
      {nullptr, true}, {"on", true}, {"off", false}, {"Off", true}, {"0", true}, {"", true},
  };
  for (const auto &[value, expected] : cases) {
    IniFixture f(value ? std::string("[General]\nVerifyCertificates=") + value + "\n" : "");
    EXPECT_EQ(ReadVerifyCertificates(*f.ini), expected) << (value ? value : "(absent)");
  }
}

TEST(WebServerSettingsTest, EmptyFileGivesDefaults) {
  IniFixture f("");
  WebServerSettings web;
  web.Read(*f.ini);
  // Port is kept as text, so its default is the string "5252".
  EXPECT_EQ(web.Port, "5252");
  EXPECT_EQ(web.AdminUser, "");
  EXPECT_EQ(web.AdminPassword, "");
  EXPECT_EQ(web.ReadOnlyUser, "");
  EXPECT_EQ(web.ReadOnlyPassword, "");
  EXPECT_EQ(web.AnonymousAccess, ANONYMOUS_NONE);
  // An absent Enabled key reads as disabled.
  EXPECT_FALSE(ReadWebServerEnabled(*f.ini));
}

TEST(WebServerSettingsTest, AnonymousAccessMapping) {
  // Each case holds the file value, the item it maps to, and the text Write puts back. Matching is
  // case-sensitive, so "admin" and "READONLY" fall to none. Any unknown value is rewritten as
  // "none".
  const std::tuple<const char *, int, const char *> cases[] = {
      {nullptr, ANONYMOUS_NONE, "none"},    {"none", ANONYMOUS_NONE, "none"},
      {"Admin", ANONYMOUS_ADMIN, "Admin"},  {"ReadOnly", ANONYMOUS_READONLY, "ReadOnly"},
      {"admin", ANONYMOUS_NONE, "none"},    {"readonly", ANONYMOUS_NONE, "none"},
      {"READONLY", ANONYMOUS_NONE, "none"}, {"everyone", ANONYMOUS_NONE, "none"},
      {"", ANONYMOUS_NONE, "none"},
  };
  for (const auto &[value, item, written] : cases) {
    IniFixture f(value ? std::string("[Webserver]\nAnonymousAccess=") + value + "\n" : "");
    WebServerSettings web;
    web.Read(*f.ini);
    EXPECT_EQ(web.AnonymousAccess, item) << (value ? value : "(absent)");
    // Writing after reading replaces the stored text with the item's own name.
    web.Write(*f.ini);
    EXPECT_EQ(f.ini->ReadString("Webserver", "AnonymousAccess", "?"), written)
        << (value ? value : "(absent)");
  }
}

// Hashes come back exactly as stored (whatever they look like), the port exactly as typed,
// and with no item chosen the file keeps its AnonymousAccess.
TEST(WebServerSettingsTest, RoundTripKeepsStoredTexts) {
  IniFixture f(
      "[Webserver]\n"
      "Enabled=on\n"
      "AnonymousAccess=Whatever\n"
      "Port=abc\n"
      "AdminUser=Boss\n"
      "AdminPassword=0123456789abcdefABCDEF0123456789\n"
      "ReadOnlyUser=guest\n"
      "ReadOnlyPassword=not-even-a-hash = really\n"
      "Extra=kept\n");
  WebServerSettings web;
  web.Read(*f.ini);
  EXPECT_TRUE(ReadWebServerEnabled(*f.ini));
  EXPECT_EQ(web.Port, "abc");
  EXPECT_EQ(web.AdminPassword, "0123456789abcdefABCDEF0123456789");
  EXPECT_EQ(web.ReadOnlyPassword, "not-even-a-hash = really");
  web.AnonymousAccess = NO_ANONYMOUS_ITEM;
  // The port is written as typed, with its leading blank and trailing letter, and is not trimmed
  // or checked.
  web.Port = " 8080x";
  web.Write(*f.ini);
  // Enabled is rewritten where it already stands, ahead of the other keys.
  WriteWebServerEnabled(*f.ini, false);
  // Keys keep their original order, the unknown Extra key survives, and a value keeps the " = "
  // inside it after the first '='.
  EXPECT_EQ(f.Flushed(),
            "[Webserver]\n"
            "Enabled=off\n"
            "AnonymousAccess=Whatever\n"
            "Port= 8080x\n"
            "AdminUser=Boss\n"
            "AdminPassword=0123456789abcdefABCDEF0123456789\n"
            "ReadOnlyUser=guest\n"
            "ReadOnlyPassword=not-even-a-hash = really\n"
            "Extra=kept\n");
}

TEST(WebServerSettingsTest, WritesInOrderIntoAnEmptyFile) {
  IniFixture f("");
  WebServerSettings web;
  web.Read(*f.ini);
  // Enabled is written first so it opens the section; Write then adds its keys in a fixed order,
  // with AnonymousAccess last.
  WriteWebServerEnabled(*f.ini, true);
  web.Write(*f.ini);
  EXPECT_EQ(
      f.Flushed(),
      "[Webserver]\nEnabled=on\nPort=5252\nAdminUser=\nAdminPassword=\nReadOnlyUser=\nReadOnlyPassword=\n"
      "AnonymousAccess=none\n");
}

TEST(WebServerSettingsTest, EnabledIsExactOn) {
  // Only exact lowercase "on" enables the server; "On", "1", "yes" and empty all read as off.
  for (const char *value : {"On", "ON", "1", "yes", ""}) {
    IniFixture f(std::string("[Webserver]\nEnabled=") + value + "\n");
    EXPECT_FALSE(ReadWebServerEnabled(*f.ini)) << value;
  }
}

TEST(Version, LabelShowsTheBuildsVersion) {
  EXPECT_EQ(VersionLabel(), EXPECTED_VERSION_LABEL);
  int major = -1, minor = -1, release = -1, build = -1;
  // The parts start at -1, so major >= 0 shows GetFileVersion filled them in.
  EXPECT_TRUE(GetFileVersion(major, minor, release, build));
  EXPECT_GE(major, 0);
}

}  // namespace
