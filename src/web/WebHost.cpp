/*
 * Default WebHost members: the database opens from the slot's folder; free space and version are
 * unknown.
 */
#include "web/WebHost.h"

#include "base/RecordingsDatabase.h"

SqliteDb WebHost::OpenSlotDatabase(int index) const {
  return OpenRecordingsDatabase(SlotStatus(index).Folder);
}

int64_t WebHost::FolderFreeBytes(int) const { return -1; }

std::string WebHost::ProgramVersion() const { return {}; }
