// Fuzz target for what a stream's server sends before and between the audio: response
// heads, Location and playlist entries resolved against an address, playlists, chunked
// bodies, and ICY bodies split at every length. Any bytes must pass without harm, and the ICY reader must
// account for every byte. With clang it is a libFuzzer target; otherwise a driver that
// replays the files named on its command line.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "TempDir.h"
#include "audio/ffmpeg/ChunkedDecoder.h"
#include "audio/ffmpeg/HttpResponse.h"
#include "audio/ffmpeg/IcyReader.h"
#include "audio/ffmpeg/Playlist.h"
#include "audio/ffmpeg/StreamUrl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  ParseResponseHead(text.substr(0, FindHeadEnd(text)));
  static const StreamUrl base = *ParseStreamUrl("http://user:pw@radio.example:8000/lists/main.pls?x=1");
  if (auto url = ResolveUrl(base, text)) {
    // What resolves is a valid address again.
    if (!ParseStreamUrl(url->ToString())) std::abort();
  }
  for (PlaylistKind kind : {PlaylistKind::Pls, PlaylistKind::M3u}) FirstPlaylistEntry(kind, text);
  DetectPlaylist(text.substr(0, 40), text, text);
  // The first byte picks the interval; the rest is the body, fed in pieces of 1 to 7 bytes.
  if (size > 0) {
    IcyReader reader(data[0]);
    std::string audio;
    std::vector<std::string> blocks;
    for (size_t at = 1, step = 1; at < size; at += step, step = step % 7 + 1)
      reader.Feed(data + at, std::min(step, size - at), audio, blocks);
    size_t meta = 0;
    for (const std::string &b : blocks) {
      if (b.size() > IcyReader::MAX_BLOCK || b.find('\0') != std::string::npos) std::abort();
      meta += b.size();
    }
    if (audio.size() + meta > size) std::abort();
  }
  // A chunked body in pieces of 1 to 5 bytes: never more data than bytes, nothing taken
  // after a framing error.
  ChunkedDecoder chunks;
  std::string body = text;
  size_t data_bytes = 0;
  for (size_t at = 0, step = 1; at < body.size(); at += step, step = step % 5 + 1) {
    bool failed = !chunks.Error().empty();
    size_t n = chunks.Decode(reinterpret_cast<uint8_t *>(body.data()) + at, std::min(step, body.size() - at));
    if (failed && n > 0) std::abort();
    data_bytes += n;
  }
  if (data_bytes > size) std::abort();
  return 0;
}

#ifndef TESSARET_LIBFUZZER
int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    std::string bytes = ReadFileText(argv[i]);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    std::printf("%s: ok\n", argv[i]);
  }
  return 0;
}
#endif
