#include "web/WebHost.h"

#include "base/RecordingsDatabase.h"

SqliteDb WebHost::OpenSlotDatabase(int index) const {
  return OpenRecordingsDatabase(SlotStatus(index).Folder);
}
