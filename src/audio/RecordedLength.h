#pragma once
// What the slots may ask of a recording on disk beyond bass.h.

#include <functional>
#include <string>

// The seconds of audio in a recorded file (MP3, MP2, Ogg Vorbis, WMA), measured by reading
// the whole file with FFmpeg's demuxer, without decoding: the durations of its audio packets
// summed (or, where the container gives none, the span of their times). A file cut off by a
// crash is measured as far as it goes. The file is only read. `cancelled` is asked while
// the file is read; once it says true the measuring ends with an error. Throws
// std::runtime_error naming the file when it cannot be opened or holds no audio FFmpeg reads.
double MeasureRecordedSeconds(const std::string &path, const std::function<bool()> &cancelled);
