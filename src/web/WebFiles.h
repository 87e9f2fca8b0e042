#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A file carried inside the program: its upper-case embedded name and its bytes.
struct EmbeddedFile {
  const char *name;
  const unsigned char *data;
  size_t size;
};

// The embedded file named name (case ignored); nullptr when there is none.
const EmbeddedFile *FindEmbedded(std::string_view name) noexcept;
// Every embedded file, in the build's order.
std::vector<const EmbeddedFile *> EmbeddedFiles();

// Lines "name=value" as the web file list and the image aliases hold them. A lookup compares
// name with the part before the first "=" without regard to case and gives the part after it
// from the first line that matches, or "".
class NameValueList {
 public:
  NameValueList() = default;
  explicit NameValueList(std::string_view text);
  std::string Value(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> lines;
};

// Request path -> embedded file name, from the embedded text "web_filelist".
extern const NameValueList WebFileList;
// Image name -> alias, from the embedded text "pngaliases".
extern const NameValueList ImageAliases;

// The folder of the program file itself, with a trailing "/".
std::string ProgramFolder();
