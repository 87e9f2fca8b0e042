/*
 * Tests reading the process command line and choosing the data folder from it. UseCommandLine
 * replaces the process-wide command line before each check, so every case sees only its own
 * arguments. For the root folder, the last "-rootfolder" that has a value wins, and the flag must
 * match exactly. A relative path is resolved against the working folder and normalised, and every
 * result ends in a slash. SettleDataFolder stores the choice in the global DataFolder and creates
 * the folder, and it does not throw when creation fails.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "TempDir.h"
#include "app/CommandLine.h"
#include "app/DataFolder.h"

namespace {

// Sets the process-wide command line from a list (the program name first).
void UseCommandLine(std::vector<std::string> args) {
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  // Null-terminated like a real argv; the pointers point into the strings held by args.
  argv.push_back(nullptr);
  SetCommandLine(static_cast<int>(args.size()), argv.data());
}

TEST(CommandLine, ArgumentsAfterTheProgramName) {
  // The count leaves out the program name, so the trailing empty argument still counts as the
  // third.
  UseCommandLine({"tessaret", "-rootfolder", "a b", ""});
  EXPECT_EQ(ArgumentCount(), 3);
  EXPECT_EQ(ArgumentAt(1), "-rootfolder");
  EXPECT_EQ(ArgumentAt(2), "a b");
  EXPECT_EQ(ArgumentAt(3), "");
  // Indices past the end or below zero give an empty string.
  EXPECT_EQ(ArgumentAt(4), "");
  EXPECT_EQ(ArgumentAt(-1), "");
  // The program's own file as the system reports it, not what argv[0] says.
  EXPECT_EQ(ArgumentAt(0), std::filesystem::read_symlink("/proc/self/exe").string());
  UseCommandLine({"tessaret"});
  EXPECT_EQ(ArgumentCount(), 0);
  EXPECT_EQ(ArgumentAt(1), "");
}

TEST(DataFolder, RootFolderRules) {
  TempDir dir;
  // Made canonical so expected paths match resolution through any symlinks in the temporary path.
  std::string cwd = std::filesystem::canonical(dir.Path()).string();
  std::filesystem::path old_cwd = std::filesystem::current_path();
  // Relative roots resolve against the working folder, so the test moves into the temporary folder
  // and moves back at the end.
  std::filesystem::current_path(cwd);
  const std::string def = "/default/Vorlisk/Tessaret/";
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  // A trailing "-rootfolder" with no value is ignored and the earlier value kept. Other spellings
  // ("-RootFolder", "--rootfolder") fall to the default. A value that looks like the flag is taken
  // as a relative folder name. "./a/../b/." normalises to the working folder plus "/b/".
  const Case cases[] = {
      {{}, def},
      {{"-rootfolder", "/srv/logs"}, "/srv/logs/"},
      {{"-rootfolder", "/srv/logs/"}, "/srv/logs/"},
      {{"-rootfolder", "/srv/my logs"}, "/srv/my logs/"},
      {{"-rootfolder", "logs"}, cwd + "/logs/"},
      {{"-rootfolder", "./a/../b/."}, cwd + "/b/"},
      {{"-rootfolder"}, def},
      {{"-rootfolder", "/first", "-rootfolder", "/second"}, "/second/"},
      {{"-rootfolder", "/first", "-rootfolder"}, "/first/"},
      {{"-RootFolder", "/other/case"}, def},
      {{"-ROOTFOLDER", "/other/case"}, def},
      {{"--rootfolder", "/dashes"}, def},
      {{"-rootfolder", "-rootfolder"}, cwd + "/-rootfolder/"},
      {{"x", "-rootfolder", "/after/other"}, "/after/other/"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args{"tessaret"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    UseCommandLine(args);
    std::string joined;
    for (const auto &a : c.args) joined += " [" + a + "]";
    EXPECT_EQ(DataFolderFromCommandLine(def), c.expected) << joined;
  }
  std::filesystem::current_path(old_cwd);
}

TEST(DataFolder, DefaultFollowsXdgDataHome) {
  const char *old = std::getenv("XDG_DATA_HOME");
  // The value is copied because setenv may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  setenv("XDG_DATA_HOME", "/xdg/data", 1);
  // The default is the XDG data folder plus fixed subfolders and a trailing slash.
  EXPECT_EQ(DefaultDataFolder(), "/xdg/data/Vorlisk/Tessaret/");
  if (old)
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
}

TEST(DataFolder, SettlingCreatesTheFolderWithParents) {
  TempDir dir;
  UseCommandLine({"tessaret", "-rootfolder", dir / "deep/er/data"});
  // Missing parents are created along with the folder.
  SettleDataFolder();
  EXPECT_EQ(DataFolder, dir / "deep/er/data/");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "deep/er/data"));
}

TEST(DataFolder, FolderThatCannotBeMadeIsNotReported) {
  TempDir dir;
  // A regular file where a folder is needed makes creation fail; DataFolder is still set and no
  // exception leaves.
  WriteFileText(dir / "file", "in the way");
  UseCommandLine({"tessaret", "-rootfolder", dir / "file/data"});
  EXPECT_NO_THROW(SettleDataFolder());
  EXPECT_EQ(DataFolder, dir / "file/data/");
  EXPECT_FALSE(std::filesystem::exists(dir / "file/data"));
}

}  // namespace
