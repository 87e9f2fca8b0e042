#pragma once
#include <string>

// The path delimiter is "/"; folders carry a trailing one where the program says so.
std::string IncludeTrailingDelimiter(const std::string &path);
// A relative path taken from the working directory, "." and ".." resolved (lexically,
// without following links). The result has no trailing delimiter except for "/".
std::string ExpandFullPath(const std::string &path);
// Creates the folder and every missing parent; false when it does not exist afterwards.
bool ForceDirectories(const std::string &path) noexcept;
// $XDG_DATA_HOME, else ~/.local/share, with a trailing delimiter.
std::string UserDataHome();
// XDG_MUSIC_DIR from ~/.config/user-dirs.dirs when set there, else $HOME/Music; no trailing delimiter.
std::string UserMusicFolder();
// $HOME, else the password database's home folder.
std::string HomeFolder();
