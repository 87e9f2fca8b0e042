#pragma once
#include <deque>
#include <string>
#include <utility>

// An ordered list of (name, PNG image) pairs that loads each name once. Images are PNG file
// bytes (the window turns them into pictures); an image that could not be loaded is empty.
// Main thread only.
class TPNGStore {
 public:
  // images_folder: the override folder, normally ProgramFolder() + "images/".
  explicit TPNGStore(std::string _images_folder) : images_folder(std::move(_images_folder)) {}

  // The image of name: the stored one, else the first of the override file images/<name with
  // "__" as "/">.png, the same for name's alias, the embedded "png_" + alias, the embedded
  // "png_" + name; the result (possibly empty) is stored. Never fails.
  std::string GetImage(const std::string &name);

 private:
  std::string LoadImage(const std::string &name) const;
  std::string images_folder;
  std::deque<std::pair<std::string, std::string>> images;
};

// The program's image store, overridden from ProgramFolder() + "images/".
extern TPNGStore ImageStore;
