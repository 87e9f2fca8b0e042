// Internet streams on FFmpeg (BASS_StreamCreateURL). The engine core's source model is
// not there yet; until it is, creating a stream fails.
#include "audio/bass.h"

HSTREAM BASS_StreamCreateURL(const char * /*url*/, DWORD /*offset*/, DWORD /*flags*/, DOWNLOADPROC * /*proc*/,
                             void * /*user*/) {
  return 0;
}
