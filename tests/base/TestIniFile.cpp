/*
 * Tests the settings file reader and writer on files written into temporary folders. Reads follow
 * profile rules: section and key names are case-blind, blanks are trimmed, the first of two equal
 * keys wins, and comments and entries outside any section are ignored. Writes change the copy held
 * in memory, and Flush writes the whole file back through a temporary file beside it, keeping the
 * other lines, the stored spelling of keys and the file's mode. The fault tests make Flush fail
 * through file mode, a link loop, a folder, the file-size limit and a missing folder, and require
 * the old file to stay as it was.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>

#include "FileOverrides.h"
#include "TempDir.h"
#include "base/IniFile.h"

namespace {

struct ReadCase {
  const char *file;
  const char *section;
  const char *key;
  const char *expected;  // "<default>" when the default must come back
};

TEST(IniFile, ReadsWithProfileSemantics) {
  // Examples: "  Port  =  80 80  " reads as "80 80", trimmed outside and kept inside; "a=b=c" is
  // split only at the first '='; CRLF endings are stripped; a leading byte-order mark is skipped;
  // quotes stay in the value; a last line without a newline still counts.
  const ReadCase cases[] = {
      {"[General]\nTimeSlotLength=15\n", "General", "TimeSlotLength", "15"},
      {"[general]\ntimeslotlength=15\n", "GENERAL", "TimeSlotLength", "15"},
      {"  [ General ]  \n  Port  =  80 80  \n", "General", "Port", "80 80"},
      {"[A]\nK=a=b=c\n", "A", "K", "a=b=c"},
      {"[A]\r\nK=crlf\r\n[B]\r\nK=b\r\n", "A", "K", "crlf"},
      {"[A]\r\nK=crlf\r\n[B]\r\nK=b\r\n", "B", "K", "b"},
      {"[A]\nK=\n", "A", "K", ""},
      {"[A]\nK=first\nK=second\n", "A", "K", "first"},
      {"[A]\nX=1\n[B]\nK=b\n", "A", "K", "<default>"},
      {"K=outside\n[A]\nX=1\n", "A", "K", "<default>"},
      {"[A]\n;K=comment\n", "A", "K", "<default>"},
      {"[A]\nK=\"quoted\"\n", "A", "K", "\"quoted\""},
      {"\xEF\xBB\xBF[A]\nK=bom\n", "A", "K", "bom"},
      {"[A]\nK=no newline at end", "A", "K", "no newline at end"},
      {"", "A", "K", "<default>"},
  };
  for (const auto &c : cases) {
    // Each case gets its own folder so that no file from an earlier case is read.
    TempDir dir;
    WriteFileText(dir / "t.ini", c.file);
    IniFile ini(dir / "t.ini");
    EXPECT_EQ(ini.ReadString(c.section, c.key, "<default>"), c.expected) << "file: " << c.file;
  }
}

TEST(IniFile, ReadsIntegersOnlyWhenWhole) {
  // Only whole decimal numbers within int range count, with an optional sign and outer blanks;
  // "2147483648" is one past the maximum, and hex, fractions, inner blanks and a bare sign all
  // give the default. The minimum is written as -2147483647 - 1 because the literal 2147483648
  // does not fit an int.
  const std::pair<const char *, int> cases[] = {
      {"12", 12},
      {"-12", -12},
      {"+5", 5},
      {" 7 ", 7},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", -1},
      {"12a", -1},
      {"", -1},
      {"0x10", -1},
      {"1.5", -1},
      {"-", -1},
      {"1 2", -1},
      {"99999999999999999999", -1},
  };
  for (const auto &[text, expected] : cases) {
    TempDir dir;
    WriteFileText(dir / "t.ini", std::string("[A]\nK=") + text + "\n");
    IniFile ini(dir / "t.ini");
    EXPECT_EQ(ini.ReadInteger("A", "K", -1), expected) << "value: '" << text << "'";
  }
}

TEST(IniFile, WritesInPlaceAndKeepsEverythingElse) {
  TempDir dir;
  WriteFileText(dir / "t.ini",
                "; written by hand\r\n"
                "[General]\r\n"
                "TIMESLOTLENGTH = 15\r\n"
                "Unknown=kept\r\n"
                "\r\n"
                "[Custom]\r\n"
                "Mine=1\r\n");
  IniFile ini(dir / "t.ini");
  ini.WriteString("general", "TimeSlotLength", "30");      // replaced in place, its spelling kept
  ini.WriteString("General", "CloseConfirmation", "off");  // new key: end of its section
  ini.WriteString("Webserver", "Port", "5252");            // new section: end of the file
  ini.WriteInteger("custom", "Mine", -7);
  ini.Flush();
  // The expected text shows that CRLF becomes LF, blanks around '=' are dropped, the stored key
  // spelling TIMESLOTLENGTH is kept with the new value, a new key goes after the last entry of its
  // section (before the blank line), a new section goes at the end, and the comment line survives.
  EXPECT_EQ(ReadFileText(dir / "t.ini"),
            "; written by hand\n"
            "[General]\n"
            "TIMESLOTLENGTH=30\n"
            "Unknown=kept\n"
            "CloseConfirmation=off\n"
            "\n"
            "[Custom]\n"
            "Mine=-7\n"
            "[Webserver]\n"
            "Port=5252\n");
  IniFile again(dir / "t.ini");
  // Reading the rewritten file back shows that it parses to the same values, with names still
  // matched case-blind.
  EXPECT_EQ(again.ReadInteger("General", "TimeSlotLength", 0), 30);
  EXPECT_EQ(again.ReadString("General", "unknown", ""), "kept");
}

TEST(IniFile, ValueWithLineBreakStaysOneEntry) {
  TempDir dir;
  IniFile ini(dir / "t.ini");
  ini.WriteString("Slot0", "Name", "evil\n[Webserver]\r\nAdminPassword=x");
  ini.Flush();
  IniFile again(dir / "t.ini");
  // Each line-break character becomes a blank ("\n" gives one, "\r\n" two), so a value can never
  // open a new section or key.
  EXPECT_EQ(again.ReadString("Slot0", "Name", ""), "evil [Webserver]  AdminPassword=x");
  EXPECT_FALSE(again.HasKey("Webserver", "AdminPassword"));
}

TEST(IniFile, MissingFileReadsDefaultsAndFlushCreatesIt) {
  TempDir dir;
  IniFile ini(dir / "new.ini");
  EXPECT_EQ(ini.ReadString("A", "K", "def"), "def");
  EXPECT_FALSE(ini.HasKey("A", "K"));
  ini.WriteString("A", "K", "v");
  // A written key is visible before any flush, and HasKey matches case-blind too.
  EXPECT_TRUE(ini.HasKey("a", "k"));
  ini.Flush();
  // The created file gets LF endings and no blank line.
  EXPECT_EQ(ReadFileText(dir / "new.ini"), "[A]\nK=v\n");
}

// A settings file that is there but cannot be read reads as defaults, and is never replaced
// by them: Flush refuses and leaves the file (its bytes, mode or link) as it was.
TEST(IniFileFault, UnreadableFileIsNeverReplaced) {
  struct Case {
    const char *what;
    std::function<void(const std::string &path)> make;
  };
  // Each case leaves a path that exists but cannot be read as a file: a file with mode 000, a link
  // to itself (a loop) and a folder.
  const Case cases[] = {
      {"mode 000",
       [](const std::string &path) {
         WriteFileText(path, "[Webserver]\nAdminPassword=HASH\n");
         ASSERT_EQ(chmod(path.c_str(), 0), 0);
       }},
      {"link to itself", [](const std::string &path) { std::filesystem::create_symlink("t.ini", path); }},
      {"a folder", [](const std::string &path) { std::filesystem::create_directory(path); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir / "t.ini";
    c.make(path);
    struct stat before {};
    // lstat looks at the link itself, not its target; an unchanged inode shows that the path was
    // not replaced by another file.
    ASSERT_EQ(lstat(path.c_str(), &before), 0);
    std::optional<IniFile> ini;
    {
      // ini is an optional so that it can be built inside this scope and used after it; a skip
      // here ends the test before anything is checked.
      WithoutFileOverrides as_owner;
      if (!as_owner.Active()) GTEST_SKIP() << "cannot give up root's file overrides here";
      ini.emplace(path);
    }
    EXPECT_FALSE(ini->ReadError().empty());
    EXPECT_EQ(ini->ReadString("Webserver", "AdminPassword", "<default>"), "<default>");
    // An empty password is written so that the flush would replace the stored one; the flush must
    // throw instead, naming both the path and the read error.
    ini->WriteString("Webserver", "AdminPassword", "");
    try {
      ini->Flush();
      ADD_FAILURE() << "the flush replaced a file it could not read";
    } catch (const std::runtime_error &e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(ini->ReadError()), std::string::npos) << e.what();
    }
    struct stat after {};
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_FALSE(std::filesystem::exists(dir / "t.ini.tmp"));
    // Only the mode-000 case is a regular file with bytes to compare.
    if (S_ISREG(after.st_mode)) {
      EXPECT_EQ(ReadFileText(path), "[Webserver]\nAdminPassword=HASH\n");
    }
  }
  // A file that is not there at all is no error: it is made at the flush.
  TempDir dir;
  IniFile fresh(dir / "t.ini");
  EXPECT_EQ(fresh.ReadError(), "");
  WriteFileText(dir / "plain", "a file where the data folder should be");
  // A parent that is a plain file counts as a missing settings file, not as a read error.
  IniFile no_folder(dir / "plain/t.ini");
  EXPECT_EQ(no_folder.ReadError(), "");
}

TEST(IniFile, FlushReplacesAtomicallyAndKeepsPermissions) {
  TempDir dir;
  WriteFileText(dir / "t.ini", "[A]\nK=old\n");
  // The mode is set to 0600 before the flush; the replacement must carry the same mode although it
  // is written through a new file.
  ASSERT_EQ(chmod((dir / "t.ini").c_str(), 0600), 0);
  IniFile ini(dir / "t.ini");
  ini.WriteString("A", "K", "new");
  ini.Flush();
  EXPECT_EQ(ReadFileText(dir / "t.ini"), "[A]\nK=new\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "t.ini.tmp"));
  struct stat st {};
  ASSERT_EQ(stat((dir / "t.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(IniFile, FlushThroughSymlinkUpdatesTheTarget) {
  TempDir dir;
  WriteFileText(dir / "real.ini", "[A]\nK=old\n");
  std::filesystem::create_symlink(dir / "real.ini", dir / "link.ini");
  IniFile ini(dir / "link.ini");
  ini.WriteString("A", "K", "new");
  ini.Flush();
  // The link stays a link and its target gets the new text, so the flush resolves the link before
  // replacing the file.
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.ini"));
  EXPECT_EQ(ReadFileText(dir / "real.ini"), "[A]\nK=new\n");
}

// A flush that cannot write the whole file (here the file-size limit, as a full disk would)
// throws and leaves the old file whole, with no temporary file beside it.
TEST(IniFileFault, FailedFlushLeavesOldFileWhole) {
  TempDir dir;
  const std::string old_text = "[A]\nK=old\n";
  WriteFileText(dir / "t.ini", old_text);
  IniFile ini(dir / "t.ini");
  ini.WriteString("A", "K", std::string(4096, 'x'));

  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // The value is 4096 bytes and the limit 1024, so the write fails; with SIGXFSZ ignored the write
  // returns an error instead of the signal ending the process.
  auto saved_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  bool threw = false;
  try {
    ini.Flush();
  } catch (const std::runtime_error &e) {
    threw = true;
    EXPECT_NE(std::string(e.what()).find("t.ini.tmp"), std::string::npos) << e.what();
  }
  // The limit and handler are restored before the checks so that a failing expectation cannot
  // leave them in place for later tests.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, saved_handler);

  EXPECT_TRUE(threw);
  EXPECT_EQ(ReadFileText(dir / "t.ini"), old_text);
  EXPECT_FALSE(std::filesystem::exists(dir / "t.ini.tmp"));
  // The same object flushes fine once the disk has room again.
  ini.Flush();
  EXPECT_EQ(IniFile(dir / "t.ini").ReadString("A", "K", ""), std::string(4096, 'x'));
}

TEST(IniFileFault, FlushIntoMissingFolderThrows) {
  TempDir dir;
  IniFile ini(dir / "no/such/folder/t.ini");
  ini.WriteString("A", "K", "v");
  // Missing parent folders are not created by Flush.
  EXPECT_THROW(ini.Flush(), std::runtime_error);
}

// Random files (bytes from a small alphabet rich in the characters that matter) never
// crash the reader, and whatever is written reads back exactly after a flush while the
// entries nobody wrote keep their values.
TEST(IniFile, RandomFilesRoundTrip) {
  // ';' and '\n' appear more than once so that they are drawn more often; the last three bytes
  // form a byte-order mark. The fixed seed makes every run draw the same files, of 0 to 199 bytes
  // each.
  const std::string alphabet = "[]=;; \t\r\n\n\nabcAB0\xEF\xBB\xBF";
  std::mt19937 rng(20240611);
  TempDir dir;
  for (int round = 0; round < 400; round++) {
    std::string text;
    int length = rng() % 200;
    for (int i = 0; i < length; i++) text += alphabet[rng() % alphabet.size()];
    WriteFileText(dir / "f.ini", text);
    IniFile before(dir / "f.ini");
    const char *names[] = {"a", "b", "A", "ab", "c"};
    std::string untouched[5];
    // What section "a" gives for five names, including both letter cases, is recorded before any
    // write, to be compared after the flush.
    for (int i = 0; i < 5; i++) untouched[i] = before.ReadString("a", names[i], "<none>");

    IniFile ini(dir / "f.ini");
    ini.WriteString("Sec", "Key", "v" + std::to_string(round));
    ini.WriteInteger("b", "N", round);
    ini.Flush();
    IniFile after(dir / "f.ini");
    // ASSERT stops at the first bad file and prints it; the names are read back in another letter
    // case.
    ASSERT_EQ(after.ReadString("sec", "key", ""), "v" + std::to_string(round)) << "file: " << text;
    ASSERT_EQ(after.ReadInteger("B", "n", -1), round) << "file: " << text;
    for (int i = 0; i < 5; i++)
      ASSERT_EQ(after.ReadString("a", names[i], "<none>"), untouched[i]) << "file: " << text;
  }
}

}  // namespace
