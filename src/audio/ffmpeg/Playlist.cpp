/*
 * Recognizes PLS, M3U and HLS playlists from the header, the path and the start of the body, and
 * picks a playlist's first stream entry. Both tasks split text into trimmed lines with
 * ForEachLine, whose callback returns false to stop early.
 */
#include "audio/ffmpeg/Playlist.h"

#include <cctype>
#include <climits>
#include <string>

#include "base/Text.h"

namespace {

// Playlist lines end in any of these (and a file may pad with them).
constexpr std::string_view WHITE_SPACE = " \t\r\n\v\f";

std::string_view SkipBom(std::string_view text) {
  // Strips the byte order mark prefix when the text begins with it, then trims the white space
  // around the text.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return Trim(text, WHITE_SPACE);
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

template <typename F>
void ForEachLine(std::string_view text, F f) {
  while (!text.empty()) {
    // Splits at each \r or \n, so a CRLF pair yields an empty line between them, which both
    // callers skip.
    size_t end = text.find_first_of("\r\n");
    if (!f(Trim(text.substr(0, end), WHITE_SPACE))) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

PlaylistKind DetectPlaylist(std::string_view content_type, std::string_view path,
                            std::string_view body_start) {
  // Parameters after ';' are dropped, so "Audio/X-ScPls; charset=utf-8" becomes "audio/x-scpls";
  // the query is cut from the path before the extension tests.
  std::string type = Lower(Trim(content_type.substr(0, content_type.find(';')), WHITE_SPACE));
  std::string file = Lower(path.substr(0, path.find('?')));
  std::string_view body = SkipBom(body_start);
  std::string head = Lower(body.substr(0, 10));
  bool hls = body.substr(0, 7) == "#EXTM3U" && body.find("#EXT-X-") != std::string_view::npos;
  // Signs in the body win over Content-Type and extension, so an HLS list served as
  // audio/x-mpegurl is still Hls.
  if (head == "[playlist]") return PlaylistKind::Pls;
  if (hls) return PlaylistKind::Hls;
  if (type == "audio/x-scpls" || EndsWith(file, ".pls")) return PlaylistKind::Pls;
  bool m3u_type = type == "audio/x-mpegurl" || type == "audio/mpegurl" || type == "application/x-mpegurl" ||
                  type == "application/vnd.apple.mpegurl";
  if (m3u_type || EndsWith(file, ".m3u") || EndsWith(file, ".m3u8") || body.substr(0, 7) == "#EXTM3U") {
    // A list of addresses is text; an audio stream that merely carries such a name is not.
    for (char c : body.substr(0, 512))
      if (static_cast<unsigned char>(c) < 0x09) return PlaylistKind::None;
    return PlaylistKind::M3u;
  }
  return PlaylistKind::None;
}

std::string FirstPlaylistEntry(PlaylistKind kind, std::string_view text) {
  std::string result;
  if (kind == PlaylistKind::Pls) {
    long best = LONG_MAX;
    ForEachLine(text, [&](std::string_view line) {
      if (Lower(line.substr(0, 4)) != "file") return true;
      size_t equals = line.find('=');
      if (equals == std::string_view::npos || equals == 4) return true;
      long number = 0;
      for (char c : line.substr(4, equals - 4)) {
        // Stopping past 1000000 keeps number far below LONG_MAX; such an entry, like one with a
        // non-digit, is skipped.
        if (!std::isdigit(static_cast<unsigned char>(c)) || number > 1000000) return true;
        number = number * 10 + (c - '0');
      }
      std::string_view value = Trim(line.substr(equals + 1), WHITE_SPACE);
      // The strict < keeps the first of duplicate numbers: File2=a, File1=b, File1=c yields b.
      if (!value.empty() && number < best) {
        best = number;
        result = std::string(value);
      }
      return true;
    });
  } else if (kind == PlaylistKind::M3u) {
    ForEachLine(SkipBom(text), [&](std::string_view line) {
      if (line.empty() || line[0] == '#') return true;
      result = std::string(line);
      return false;
    });
  }
  return result;
}
