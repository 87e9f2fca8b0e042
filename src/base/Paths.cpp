#include "base/Paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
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
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    size_t slash = p.rfind('/');
    if (slash != std::string::npos && slash > 0) ForceDirectories(p.substr(0, slash));
    if (::mkdir(p.c_str(), 0755) == 0 || errno == EEXIST) return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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

std::string UserMusicFolder() {
  std::string home = HomeFolder();
  const char *config = std::getenv("XDG_CONFIG_HOME");
  std::string dirs = (config && *config == '/' ? std::string(config) : IncludeTrailingDelimiter(home) + ".config") +
                     "/user-dirs.dirs";
  std::ifstream in(dirs);
  std::string line;
  while (std::getline(in, line)) {
    // XDG_MUSIC_DIR="$HOME/Music"
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos || line.compare(b, 14, "XDG_MUSIC_DIR=") != 0) continue;
    std::string v = line.substr(b + 14);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.rfind("$HOME", 0) == 0) v = home + v.substr(5);
    if (!v.empty() && v[0] == '/') {
      while (v.size() > 1 && v.back() == '/') v.pop_back();
      return v;
    }
  }
  return IncludeTrailingDelimiter(home) + "Music";
}
