#pragma once
#include <string>
#include <string_view>

// Playlist addresses that lead to a stream.
enum class PlaylistKind { None, Pls, M3u, Hls };

// Tells from the response's Content-Type, the address's path and the body's first bytes
// whether an address is a playlist: a PLS file ("[playlist]"), a plain M3U list of
// addresses, or an HLS media playlist (M3U with "#EXT-X-" tags), which FFmpeg plays itself.
PlaylistKind DetectPlaylist(std::string_view content_type, std::string_view path,
                            std::string_view body_start);

// The first stream entry of a PLS (the FileN entry with the smallest N) or of an M3U list
// (the first line that is neither empty nor a comment), trimmed; empty when there is none.
std::string FirstPlaylistEntry(PlaylistKind kind, std::string_view text);
