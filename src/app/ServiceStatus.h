#pragma once
#include <memory>
#include <string>
#include <vector>

#include "slots/TSlotInfo.h"

// Why a slot that should record does not: the text the slot list shows for it ("Error: ..."
// without its device, the stream's connection state, "Encoder error: ..." without a file);
// empty while it records, and for a slot that is stopped or has no source.
std::string SlotProblem(const TSlotInfo &slot);

// The service's status line: "N of M slots recording", where M counts the slots that are
// started and have a source, and N those of them that write a file from their input. The
// first problem follows after "; ": the first of those slots that does not record, as its
// name, ": " and SlotProblem, or else web_error (the web server's failed start). Main thread.
std::string ServiceStatusText(const std::vector<std::unique_ptr<TSlotInfo>> &slots,
                              const std::string &web_error);
