#include "app/AudioModule.h"

#include "audio/Engine.h"
#include "audio/bass.h"
#include "audio/devices/DeviceCatalogue.h"

AudioModule::AudioModule() {
  EnumerateDevices();
  BASS_SetConfig(BASS_CONFIG_FLOATDSP, 1);
  BASS_SetConfig(BASS_CONFIG_NET_PLAYLIST, 1);
}

AudioModule::~AudioModule() {
  // The slots are gone by now, so the devices are idle.
  EngineShutdown();
  FreeDevices();
}
