#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Cue sheets beside stream recordings: one FILE line when the file starts, three lines per
// title, saved as the audio file's name plus ".cue" with CRLF line ends. The title's bytes
// are written as received (no escaping, no character-set conversion).

// The most tracks one sheet takes. A broken or hostile server may send a title four times a
// second, each up to 4080 bytes; the bound keeps a sheet (and its lines in memory) to a few
// megabytes, and still holds a title every 3.6 seconds of an hour-long file.
constexpr int MAX_CUE_TRACKS = 1000;

// "FILE "<name>" <TYPE>": the file name without its folder and the extension without its
// dot in upper case (MP3, MP2, OGG, WMA). Empty type for a name without extension.
std::string CueFileLine(const std::string &current_file);

// "mm:ss:ff" of an offset in milliseconds: minutes (at least two digits, more when needed),
// seconds and frames at 75 per second (0 to 74).
std::string CueIndexTime(uint64_t offset_ms);

// The three lines of track number `track` (1-based, at least two digits) with its title and
// its offset from the file's start in milliseconds.
std::vector<std::string> CueTrackLines(int track, const std::string &title, uint64_t offset_ms);

// The file's bytes: every line followed by CR LF.
std::string CueSheetText(const std::vector<std::string> &lines);

// Writes text to path through a temporary file beside it that is renamed over the old
// sheet, so a crash leaves either the old or the new sheet. Throws on error.
void WriteCueSheetFile(const std::string &path, const std::string &text);
// Appends text to the sheet at path, which must exist and hold exactly size bytes (what
// this program wrote there); anything else throws, and so does a failed write, so that the
// caller can write the whole sheet instead.
void AppendCueSheetFile(const std::string &path, const std::string &text, uint64_t size);
