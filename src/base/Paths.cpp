#include "base/Paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <vector>

std::string IncludeTrailingDelimiter(const std::string &path) {
  if (!path.empty() && path.back() == '/') return path;
  return path + "/";
}

std::string ExpandFullPath(const std::string &path) {
  std::string full = path;
  if (full.empty() || full[0] != '/') {
    std::vector<char> buf(4096);
    std::string cwd = getcwd(buf.data(), buf.size()) ? buf.data() : "/";
    full = IncludeTrailingDelimiter(cwd) + full;
  }
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= full.size()) {
    size_t j = full.find('/', i);
    if (j == std::string::npos) j = full.size();
    std::string part = full.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto &p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

bool ForceDirectories(const std::string &path) noexcept {
  try {
    if (path.empty()) return false;
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    size_t slash = p.rfind('/');
    if (slash != std::string::npos && slash > 0) ForceDirectories(p.substr(0, slash));
    if (::mkdir(p.c_str(), 0755) == 0 || errno == EEXIST)
      return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return false;
  } catch (...) {
    return false;
  }
}

std::string HomeFolder() {
  const char *home = std::getenv("HOME");
  if (home && *home) return home;
  if (const passwd *pw = getpwuid(getuid())) return pw->pw_dir;
  return "/";
}

std::string UserDataHome() {
  const char *xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg == '/') return IncludeTrailingDelimiter(xdg);
  return IncludeTrailingDelimiter(HomeFolder()) + ".local/share/";
}

namespace {

// The value of a shell assignment's right side, as the shell that reads user-dirs.dirs makes
// it: double-quoted text takes \" \$ \\ and \` for the characters (another backslash stays),
// single-quoted text is taken as it stands, an unquoted backslash takes the next character,
// and $HOME or ${HOME} outside single quotes becomes home. The value ends at an unquoted blank.
std::string ShellValue(const std::string &text, const std::string &home) {
  std::string value;
  char quote = 0;
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (quote == '\'') {
      if (c == '\'')
        quote = 0;
      else
        value += c;
    } else if (c == '\\' && i + 1 < text.size() &&
               (!quote || std::string_view("\"$\\`").find(text[i + 1]) != std::string_view::npos)) {
      value += text[++i];
    } else if (c == '$' && text.compare(i, 5, "$HOME") == 0 &&
               (i + 5 == text.size() ||
                !(std::isalnum(static_cast<unsigned char>(text[i + 5])) || text[i + 5] == '_'))) {
      value += home;
      i += 4;
    } else if (c == '$' && text.compare(i, 7, "${HOME}") == 0) {
      value += home;
      i += 6;
    } else if (c == '"') {
      quote = quote ? 0 : '"';
    } else if (c == '\'' && !quote) {
      quote = '\'';
    } else if ((c == ' ' || c == '\t') && !quote) {
      break;
    } else {
      value += c;
    }
  }
  return value;
}

}  // namespace

std::string UserMusicFolder() {
  std::string home = HomeFolder();
  const char *config = std::getenv("XDG_CONFIG_HOME");
  std::string dirs =
      (config && *config == '/' ? std::string(config) : IncludeTrailingDelimiter(home) + ".config") +
      "/user-dirs.dirs";
  std::ifstream in(dirs);
  std::string line;
  std::string folder;
  // The file is shell syntax and is read as the shell reads it: the last assignment wins.
  while (std::getline(in, line)) {
    // XDG_MUSIC_DIR="$HOME/Music"
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos || line.compare(b, 14, "XDG_MUSIC_DIR=") != 0) continue;
    folder = ShellValue(line.substr(b + 14), home);
  }
  // Only an absolute folder is taken; anything else leaves the default.
  if (!folder.empty() && folder[0] == '/') {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
  }
  return IncludeTrailingDelimiter(home) + "Music";
}
