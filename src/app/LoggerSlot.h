#pragma once
#include "slots/SlotConfiguration.h"

class IniFile;

// The slot the program runs with. It reads its [Slot%d] section when it is created and
// writes it back when it is freed, as the full slot class TSlotInfo does in its constructor
// and destructor. Until that class links with the audio engine, the configuration record
// stands in for it, so that every run already keeps the slot sections; the switch is
// `using LoggerSlot = TSlotInfo;` here and nothing else.
class ConfigurationSlot : public SlotConfiguration {
 public:
  ConfigurationSlot(IniFile &settings, int index) { ReadConfiguration(settings, index); }
  ~ConfigurationSlot() { WriteConfiguration(); }
  ConfigurationSlot(const ConfigurationSlot &) = delete;
  ConfigurationSlot &operator=(const ConfigurationSlot &) = delete;
};

using LoggerSlot = ConfigurationSlot;
