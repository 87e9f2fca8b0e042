#include <gtest/gtest.h>

#include <filesystem>

#include "TempDir.h"
#include "ui/ImageStore.h"
#include "web/WebFiles.h"

namespace {

bool IsPng(const std::string &data) {
  return data.size() > 8 && data.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
}

TEST(ImageStore, StatusImagesComeFromTheEmbeddedOnes) {
  TempDir dir;
  TPNGStore store(dir.Path() + "/images/");
  std::string ok = store.GetImage("status_ok");
  std::string disabled = store.GetImage("status_disabled");
  std::string error = store.GetImage("status_error");
  EXPECT_TRUE(IsPng(ok));
  EXPECT_TRUE(IsPng(disabled));
  EXPECT_TRUE(IsPng(error));
  EXPECT_NE(ok, disabled);
  EXPECT_NE(ok, error);
  const EmbeddedFile *green = FindEmbedded("PNG_NUVOLA__48X48__ACTIONS__LEDLIGHTGREEN");
  ASSERT_NE(green, nullptr);
  EXPECT_EQ(ok, std::string(reinterpret_cast<const char *>(green->data), green->size));
  // Embedded names ignore case; the image name without alias is looked up as "png_" + name.
  EXPECT_EQ(store.GetImage("nuvola__48x48__actions__ledred"), disabled);
  EXPECT_EQ(store.GetImage("no_such_image"), "");
}

TEST(ImageStore, OverrideFilesWinAndEachNameLoadsOnce) {
  TempDir dir;
  std::string images = dir.Path() + "/images/";
  std::filesystem::create_directories(images + "nuvola/48x48/actions");
  const std::string own = std::string("\x89PNG\r\n\x1a\n", 8) + "own picture";
  const std::string alias_file = std::string("\x89PNG\r\n\x1a\n", 8) + "by alias";
  WriteFileText(images + "status_ok.png", own);
  WriteFileText(images + "nuvola/48x48/actions/ledred.png", alias_file);
  WriteFileText(images + "status_error.png", "not a png");
  TPNGStore store(images);
  EXPECT_EQ(store.GetImage("status_ok"), own);               // the name's own file, despite its alias
  EXPECT_EQ(store.GetImage("status_disabled"), alias_file);  // the alias's file ("__" as folders)
  EXPECT_EQ(store.GetImage("status_error"), "");             // a file that does not load: empty
  EXPECT_EQ(store.GetImage("missing"), "");
  // Later changes of the folder do not matter: every name was loaded once.
  WriteFileText(images + "status_ok.png", alias_file);
  WriteFileText(images + "missing.png", own);
  EXPECT_EQ(store.GetImage("status_ok"), own);
  EXPECT_EQ(store.GetImage("missing"), "");
  EXPECT_NE(store.GetImage("STATUS_OK"), own);  // store names are compared exactly
}

}  // namespace
