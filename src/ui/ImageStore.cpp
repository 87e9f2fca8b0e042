#include "ui/ImageStore.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "web/WebFiles.h"

TPNGStore ImageStore{ProgramFolder() + "images/"};

// The bytes of a PNG file, or "" when it is missing or not a PNG.
static std::string ReadPng(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string data = ss.str();
  static const char SIGNATURE[] = "\x89PNG\r\n\x1a\n";
  if (data.compare(0, 8, SIGNATURE, 8) != 0) return std::string();
  return data;
}

static std::string OverridePath(const std::string &folder, const std::string &name) {
  std::string path = name;
  for (size_t pos = 0; (pos = path.find("__", pos)) != std::string::npos;) path.replace(pos, 2, "/"), pos++;
  return folder + path + ".png";
}

static std::string Embedded(const std::string &name) {
  const EmbeddedFile *f = FindEmbedded("png_" + name);
  return f ? std::string(reinterpret_cast<const char *>(f->data), f->size) : std::string();
}

std::string TPNGStore::LoadImage(const std::string &name) const {
  // The first source that exists is taken; a file that exists but does not load gives an
  // empty image rather than a fall-back to the embedded one.
  std::string alias = ImageAliases.Value(name);
  std::error_code ec;
  std::string path = OverridePath(images_folder, name);
  if (std::filesystem::exists(path, ec)) return ReadPng(path);
  if (!alias.empty()) {
    path = OverridePath(images_folder, alias);
    if (std::filesystem::exists(path, ec)) return ReadPng(path);
    return Embedded(alias);
  }
  return Embedded(name);
}

std::string TPNGStore::GetImage(const std::string &name) {
  for (const auto &[n, image] : images)
    if (n == name) return image;
  std::string image;
  try {
    image = LoadImage(name);
    images.emplace_back(name, image);
  } catch (...) {
    // Loading never fails the caller: the image stays empty.
    image.clear();
  }
  return image;
}
