/*
 * Finds files built into the program by name without regard to case, and reads two of them at
 * static initialization into name=value lists; also finds the program file's own folder.
 */
#include "web/WebFiles.h"

#include <unistd.h>

#include <climits>

#include "base/Text.h"

extern const EmbeddedFile EMBEDDED_FILES[];
extern const size_t EMBEDDED_FILE_COUNT;

// A linear scan: when two names differ only in case, the first in the table wins.
const EmbeddedFile *FindEmbedded(std::string_view name) noexcept {
  for (size_t i = 0; i < EMBEDDED_FILE_COUNT; i++)
    if (EqualNoCase(EMBEDDED_FILES[i].name, name)) return &EMBEDDED_FILES[i];
  return nullptr;
}

std::vector<const EmbeddedFile *> EmbeddedFiles() {
  std::vector<const EmbeddedFile *> files;
  for (size_t i = 0; i < EMBEDDED_FILE_COUNT; i++) files.push_back(&EMBEDDED_FILES[i]);
  return files;
}

NameValueList::NameValueList(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Strips a trailing "\r" so "\r\n" line ends work; lines without "=" are dropped, and "a=b=c"
    // gives value "b=c".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t eq = line.find('=');
    if (eq != std::string_view::npos) lines.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    start = end + 1;
  }
}

std::string NameValueList::Value(std::string_view name) const {
  for (const auto &[n, v] : lines)
    if (EqualNoCase(n, name)) return v;
  return std::string();
}

// A missing embedded file gives an empty list, so every lookup on it returns "".
static NameValueList LoadList(const char *name) {
  const EmbeddedFile *f = FindEmbedded(name);
  if (!f) return NameValueList();
  return NameValueList(std::string_view(reinterpret_cast<const char *>(f->data), f->size));
}

const NameValueList WebFileList = LoadList("web_filelist");
const NameValueList ImageAliases = LoadList("pngaliases");

std::string ProgramFolder() {
  char buf[PATH_MAX];
  // readlink does not add a terminator, hence the explicit length; on failure the relative "./" is
  // returned.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "./";
  std::string path(buf, static_cast<size_t>(n));
  return path.substr(0, path.find_last_of('/') + 1);
}
