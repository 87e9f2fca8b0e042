#pragma once
#include <string>

// The folder of "Tessaret.ini", absolute and with a trailing "/". Set once by
// SettleDataFolder during start-up and read-only afterwards.
extern std::string DataFolder;

// $XDG_DATA_HOME (else ~/.local/share) followed by "Vorlisk/Tessaret/".
std::string DefaultDataFolder();
// The data folder that the command line's -rootfolder options choose: the last "-rootfolder"
// (exact case) that has a value wins; its value is made absolute from the working directory
// with "." and ".." resolved, and gets a trailing "/". Without such an option, default_folder.
std::string DataFolderFromCommandLine(const std::string &default_folder);
// Sets DataFolder from the command line (ArgumentCount/ArgumentAt) and creates it with its
// parents. A folder that cannot be created is not reported: its settings read as defaults.
void SettleDataFolder();
