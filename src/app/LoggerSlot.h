#pragma once
#include "slots/TSlotInfo.h"

// The slot the program runs with.
using LoggerSlot = TSlotInfo;
