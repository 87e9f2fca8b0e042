#include "app/DataFolder.h"

#include "app/CommandLine.h"
#include "base/Paths.h"

std::string DataFolder;

std::string DefaultDataFolder() { return UserDataHome() + "Vorlisk/Tessaret/"; }

std::string DataFolderFromCommandLine(const std::string &default_folder) {
  std::string folder = default_folder;
  // The option needs a value after it, so it is looked for up to the last but one argument;
  // the value is taken even when it looks like an option.
  for (int i = 1; i <= ArgumentCount() - 1; i++)
    if (ArgumentAt(i) == "-rootfolder") folder = IncludeTrailingDelimiter(ExpandFullPath(ArgumentAt(i + 1)));
  return folder;
}

void SettleDataFolder() {
  DataFolder = DataFolderFromCommandLine(DefaultDataFolder());
  ForceDirectories(DataFolder);
}
