#pragma once
// The readable text of an audio error code (BASS_ErrorGetCode).

#include <string>

// The table's text for a code, or "BASS error %d" with the code for any other. Pure; any
// thread; never throws except std::bad_alloc.
std::string AudioErrorText(int code);
