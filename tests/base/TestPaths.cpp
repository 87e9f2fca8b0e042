/*
 * Tests the path helpers: adding a trailing delimiter, expanding a path against the working
 * folder, creating nested folders, and finding the user's data home and music folder from the
 * environment and user-dirs.dirs. Two helpers let a test change process-wide state and have it put
 * back: ScopedEnv records the first value of each variable it sets, or that the variable was
 * unset, and restores them all in its destructor; ScopedCwd changes the working folder and changes
 * back when it goes out of scope.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "TempDir.h"
#include "base/Paths.h"

namespace {

// Sets environment variables for one test and puts the old values back afterwards.
class ScopedEnv {
 public:
  void Set(const std::string &name, const char *value) {
    // Only the first Set of a name saves the old value, so later Sets in the same test cannot
    // overwrite what must be restored.
    if (!saved.count(name)) {
      const char *old = std::getenv(name.c_str());
      // nullopt records that the variable was absent, so the destructor unsets it rather than
      // setting it empty.
      saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      setenv(name.c_str(), value, 1);
    else
      unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    for (const auto &[name, value] : saved) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved;
};

// Runs the body in another working directory and returns to the old one.
class ScopedCwd {
 public:
  // The old folder is read in the initializer, before the change, so the destructor has the right
  // place to return to.
  explicit ScopedCwd(const std::string &dir) : old(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old); }

 private:
  std::filesystem::path old;
};

TEST(Paths, TrailingDelimiter) {
  EXPECT_EQ(IncludeTrailingDelimiter("/a/b"), "/a/b/");
  EXPECT_EQ(IncludeTrailingDelimiter("/a/b/"), "/a/b/");
  EXPECT_EQ(IncludeTrailingDelimiter(""), "/");
}

TEST(Paths, ExpandFullPath) {
  TempDir dir;
  // The working folder reads back as a resolved path, so the expected strings are built from the
  // canonical form too.
  std::string cwd = std::filesystem::canonical(dir.Path()).string();
  ScopedCwd in(cwd);
  // A trailing slash is dropped except for the root; "." and ".." are collapsed, and "/.." stays
  // "/"; repeated slashes merge; relative paths, blanks included, are joined to the working
  // folder, and empty text gives the folder itself.
  const std::pair<const char *, std::string> cases[] = {
      {"/abs/path", "/abs/path"},
      {"/abs/path/", "/abs/path"},
      {"/a/./b/../c", "/a/c"},
      {"//a///b", "/a/b"},
      {"/..", "/"},
      {"/", "/"},
      {"logs", cwd + "/logs"},
      {"./logs/", cwd + "/logs"},
      {"../x", std::filesystem::path(cwd).parent_path().string() + "/x"},
      {"a b/c", cwd + "/a b/c"},
      {"", cwd},
  };
  for (const auto &[in_path, expected] : cases) EXPECT_EQ(ExpandFullPath(in_path), expected) << in_path;
}

TEST(Paths, ForceDirectoriesCreatesParents) {
  TempDir dir;
  // A trailing slash is accepted, an existing folder gives true, and a file in the way, at the
  // path or as a parent, gives false, as does empty text.
  EXPECT_TRUE(ForceDirectories(dir / "a/b/c/"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
  EXPECT_TRUE(ForceDirectories(dir / "a/b/c"));  // already there
  WriteFileText(dir / "file", "x");
  EXPECT_FALSE(ForceDirectories(dir / "file"));
  EXPECT_FALSE(ForceDirectories(dir / "file/sub"));
  EXPECT_FALSE(ForceDirectories(""));
}

TEST(Paths, UserDataHome) {
  ScopedEnv env;
  env.Set("HOME", "/home/tester");
  env.Set("XDG_DATA_HOME", nullptr);
  // The fallback is HOME plus .local/share/, used when XDG_DATA_HOME is unset, relative or empty.
  EXPECT_EQ(UserDataHome(), "/home/tester/.local/share/");
  env.Set("XDG_DATA_HOME", "/data/xdg");
  EXPECT_EQ(UserDataHome(), "/data/xdg/");
  env.Set("XDG_DATA_HOME", "relative/is/ignored");
  EXPECT_EQ(UserDataHome(), "/home/tester/.local/share/");
  env.Set("XDG_DATA_HOME", "");
  EXPECT_EQ(UserDataHome(), "/home/tester/.local/share/");
}

TEST(Paths, UserMusicFolderFromUserDirs) {
  TempDir home;
  ScopedEnv env;
  env.Set("HOME", home.Path().c_str());
  env.Set("XDG_CONFIG_HOME", nullptr);
  std::filesystem::create_directories(home / ".config");
  // The file is read with shell rules: commented lines are ignored, leading blanks are allowed, a
  // trailing slash is dropped, and a relative result falls back to HOME/Music. Single quotes stop
  // $HOME from expanding, so '$HOME/single' is relative; '/srv/it''s' joins to /srv/its. Inside
  // double quotes a backslash before n is kept; outside quotes a backslash keeps a blank and #
  // starts a comment.
  const std::pair<std::string, std::string> cases[] = {
      {"", home / "Music"},
      {"XDG_MUSIC_DIR=\"$HOME/Muziek\"\n", home / "Muziek"},
      {"# XDG_MUSIC_DIR=\"$HOME/Commented\"\n", home / "Music"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n  XDG_MUSIC_DIR=\"/srv/music/\"\n", "/srv/music"},
      {"XDG_MUSIC_DIR=\"relative\"\n", home / "Music"},
      {"XDG_MUSIC_DIR=\"$HOME/\"\n", home.Path()},
      // Shell syntax: the last assignment wins, escapes are taken, $HOME is expanded.
      {"XDG_MUSIC_DIR=\"$HOME/First\"\nXDG_MUSIC_DIR=\"$HOME/Second\"\n", home / "Second"},
      {"XDG_MUSIC_DIR=\"$HOME/First\"\nXDG_MUSIC_DIR=\"relative\"\n", home / "Music"},
      {"XDG_MUSIC_DIR=\"$HOME/Radio \\\"One\\\"\"\n", home / "Radio \"One\""},
      {"XDG_MUSIC_DIR=\"$HOME/\\$HOME\"\n", home / "$HOME"},
      {"XDG_MUSIC_DIR=\"$HOME/back\\\\slash\"\n", home / "back\\slash"},
      {"XDG_MUSIC_DIR=\"$HOME/keep\\n\"\n", home / "keep\\n"},
      {"XDG_MUSIC_DIR=\"/srv$HOME/x\"\n", "/srv" + home.Path() + "/x"},
      {"XDG_MUSIC_DIR=\"${HOME}/Braced\"\n", home / "Braced"},
      {"XDG_MUSIC_DIR='$HOME/single'\n", home / "Music"},
      {"XDG_MUSIC_DIR='/srv/it''s'\n", "/srv/its"},
      {"XDG_MUSIC_DIR=$HOME/Plain\\ Blank # comment\n", home / "Plain Blank"},
      {"XDG_MUSIC_DIR=\"$HOME/Caf\xc3\xa9\"\n", home / "Caf\xc3\xa9"},
  };
  for (const auto &[dirs, expected] : cases) {
    // The same file is rewritten for each case, so no earlier case can leak into the next.
    WriteFileText(home / ".config/user-dirs.dirs", dirs);
    EXPECT_EQ(UserMusicFolder(), expected) << dirs;
  }
  // XDG_CONFIG_HOME moves the file.
  TempDir config;
  WriteFileText(config / "user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Elsewhere\"\n");
  env.Set("XDG_CONFIG_HOME", config.Path().c_str());
  // $HOME in the moved file still expands to HOME, not to the config folder.
  EXPECT_EQ(UserMusicFolder(), home / "Elsewhere");
}

}  // namespace
