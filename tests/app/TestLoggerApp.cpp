// The program's state behind the window: what a run leaves in the settings file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "TempDir.h"
#include "app/LoggerApp.h"

namespace {

class LoggerAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *home = std::getenv("HOME");
    saved_home = home ? home : "";
    setenv("HOME", dir.Path().c_str(), 1);
  }
  void TearDown() override { setenv("HOME", saved_home.c_str(), 1); }
  std::string Data() const { return dir / "data/"; }

  TempDir dir;
  std::string saved_home;
};

TEST_F(LoggerAppTest, EmptyStartWritesFourSlotsAndTheWebSettings) {
  {
    LoggerApp app(Data());
    EXPECT_TRUE(std::filesystem::is_directory(Data()));
    EXPECT_EQ(app.SlotCount, 4);
    ASSERT_EQ(app.Slots.size(), 4u);
    EXPECT_EQ(app.Slots[3]->Name, "Slot 4");
    EXPECT_DOUBLE_EQ(app.TimeSlotDays, 60.0 / 1440);
    EXPECT_EQ(app.Web.Port, "5252");
    EXPECT_TRUE(app.SlotMessages.Lines().empty());
    WriteWebServerEnabled(app.Settings, false);  // the close, before the slots are freed
    app.Close(app.Web);
  }
  IniFile ini(Data() + "Tessaret.ini");
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(ini.ReadString("Slot" + std::to_string(i), "Name", ""), "Slot " + std::to_string(i + 1));
  EXPECT_FALSE(ini.HasKey("Slot4", "Name"));
  EXPECT_FALSE(ini.HasKey("General", "SlotCount"));  // never written
  std::string text = ReadFileText(Data() + "Tessaret.ini");
  // Enabled is written at the close, the slots when they are freed, the rest of [Webserver] after them.
  EXPECT_TRUE(
      text.starts_with("[Webserver]\nEnabled=off\nPort=5252\nAdminUser=\nAdminPassword=\nReadOnlyUser=\n"
                       "ReadOnlyPassword=\nAnonymousAccess=none\n[Slot0]\nEnabled=on\n"))
      << text;
  EXPECT_LT(text.find("[Slot2]"), text.find("[Slot3]"));
}

TEST_F(LoggerAppTest, SlotCountFromTheFileAndUnknownSectionsKept) {
  std::filesystem::create_directories(Data());
  WriteFileText(Data() + "Tessaret.ini",
                "[General]\nSlotCount=2\nTimeSlotLength=15\n[Slot5]\nName=Old slot\n[Mine]\nA=b\n");
  {
    LoggerApp app(Data());
    EXPECT_EQ(app.SlotCount, 2);
    EXPECT_DOUBLE_EQ(app.TimeSlotDays, 15.0 / 1440);
    WebServerSettings web = app.Web;
    web.Port = "not a port";
    app.Close(web);
  }
  IniFile ini(Data() + "Tessaret.ini");
  EXPECT_TRUE(ini.HasKey("Slot1", "Name"));
  EXPECT_FALSE(ini.HasKey("Slot2", "Name"));
  EXPECT_EQ(ini.ReadString("Slot5", "Name", ""), "Old slot");
  EXPECT_EQ(ini.ReadString("Mine", "A", ""), "b");
  EXPECT_EQ(ini.ReadString("Webserver", "Port", ""), "not a port");
  EXPECT_EQ(ini.ReadInteger("General", "SlotCount", 0), 2);
}

TEST_F(LoggerAppTest, SlotCountZeroRunsWithoutSlots) {
  std::filesystem::create_directories(Data());
  WriteFileText(Data() + "Tessaret.ini", "[General]\nSlotCount=0\n");
  LoggerApp app(Data());
  EXPECT_EQ(app.SlotCount, 0);
  EXPECT_TRUE(app.Slots.empty());
  app.Close(app.Web);
  EXPECT_FALSE(IniFile(Data() + "Tessaret.ini").HasKey("Slot0", "Name"));
}

// Without a usable data folder every entry reads as its default; only the save at the end fails.
TEST_F(LoggerAppTest, UnusableDataFolderReadsDefaultsAndFailsToSave) {
  WriteFileText(dir / "blocker", "a file where the folder should be");
  LoggerApp app(dir / "blocker/data/");
  EXPECT_EQ(app.SlotCount, 4);
  EXPECT_EQ(app.Web.Port, "5252");
  EXPECT_THROW(app.Close(app.Web), std::runtime_error);
}

// Nothing is saved unless the program closes in order.
TEST_F(LoggerAppTest, NoCloseNoWrite) {
  { LoggerApp app(Data()); }
  EXPECT_FALSE(std::filesystem::exists(Data() + "Tessaret.ini"));
}

}  // namespace
