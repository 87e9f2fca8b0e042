// Table tests of the stream's parsers: addresses, response heads, ICY metadata, playlists,
// chunked transfer coding; and a randomized run of each parser over mutated input (the sanitizer builds catch
// what a crash would not show).
#include <gtest/gtest.h>

#include <random>

#include "audio/ffmpeg/ChunkedDecoder.h"
#include "audio/ffmpeg/HttpResponse.h"
#include "audio/ffmpeg/IcyReader.h"
#include "audio/ffmpeg/Playlist.h"
#include "audio/ffmpeg/StreamUrl.h"

namespace {

// Expected parts of a valid text. For an invalid one only `valid` is read.
struct UrlCase {
  std::string text;
  bool valid;
  std::string scheme, user_info, host;
  int port;
  std::string target;
};

TEST(StreamUrl, ParsesAndRejects) {
  // The scheme is lowercased but the host keeps its case. A missing port becomes 80 or 443, the
  // fragment is dropped, and an empty path becomes "/". IPv6 brackets are stripped. Port 65535
  // passes while 0 and 65536 fail, as do other schemes, blanks, CR/LF, DEL, '%' in the host and
  // broken brackets.
  const UrlCase cases[] = {
      {"http://example.com", true, "http", "", "example.com", 80, "/"},
      {"HTTP://Example.com:8000/live.mp3", true, "http", "", "Example.com", 8000, "/live.mp3"},
      {"https://radio.example/stream?x=1&y=2#frag", true, "https", "", "radio.example", 443,
       "/stream?x=1&y=2"},
      {"http://user:pw@127.0.0.1:8080/a", true, "http", "user:pw", "127.0.0.1", 8080, "/a"},
      {"http://[::1]:8000/m", true, "http", "", "::1", 8000, "/m"},
      {"http://host?q=1", true, "http", "", "host", 80, "/?q=1"},
      {"http://host:65535/", true, "http", "", "host", 65535, "/"},
      {"", false, "", "", "", 0, ""},
      {"http://", false, "", "", "", 0, ""},
      {"http:///path", false, "", "", "", 0, ""},
      {"ftp://host/file", false, "", "", "", 0, ""},
      {"file:///etc/passwd", false, "", "", "", 0, ""},
      {"concat:http://a|http://b", false, "", "", "", 0, ""},
      {"host:8000/live", false, "", "", "", 0, ""},
      {"http://host:0/", false, "", "", "", 0, ""},
      {"http://host:65536/", false, "", "", "", 0, ""},
      {"http://host:80a/", false, "", "", "", 0, ""},
      {"http://host:/", false, "", "", "", 0, ""},
      {"http://ho st/", false, "", "", "", 0, ""},
      {"http://host/a b", false, "", "", "", 0, ""},
      {"http://host/\r\nX-Injected: 1", false, "", "", "", 0, ""},
      {"http://host\x7f/", false, "", "", "", 0, ""},
      {"http://ho%st/", false, "", "", "", 0, ""},
      {"http://[::1/", false, "", "", "", 0, ""},
      {"http://[]/", false, "", "", "", 0, ""},
      {"http://[::1]x/", false, "", "", "", 0, ""},
  };
  for (const UrlCase &c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseStreamUrl(c.text);
    // ASSERT, so a case whose validity is wrong stops before its fields are read.
    ASSERT_EQ(url.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->user_info, c.user_info);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
  }
  // HostHeader puts the brackets back and keeps a non-default port.
  EXPECT_EQ(ParseStreamUrl("http://[::1]:8000/m")->HostHeader(), "[::1]:8000");
  // ToString leaves out a port that equals the scheme's default.
  EXPECT_EQ(ParseStreamUrl("https://h:443/x")->ToString(), "https://h/x");
}

TEST(StreamUrl, ResolvesRedirectsAndEntries) {
  auto base = *ParseStreamUrl("http://u:p@radio.example:8000/lists/main.pls?x=1");
  // A scheme-relative reference takes the base's scheme. An absolute path keeps the host and port,
  // a relative one replaces main.pls inside /lists/, and a bare query keeps the path. The expected
  // texts show that ToString omits the user info.
  const std::pair<std::string, std::string> cases[] = {
      {"http://other/live", "http://other/live"},
      {"//cdn.example/s.mp3", "http://cdn.example/s.mp3"},
      {"/live.mp3", "http://radio.example:8000/live.mp3"},
      {"stream.mp3", "http://radio.example:8000/lists/stream.mp3"},
      {"?y=2", "http://radio.example:8000/lists/main.pls?y=2"},
  };
  for (const auto &[reference, expected] : cases) {
    SCOPED_TRACE(reference);
    auto url = ResolveUrl(base, reference);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->ToString(), expected);
  }
  // The user info is still carried in the resolved URL even though ToString does not print it.
  EXPECT_EQ(ResolveUrl(base, "/x")->user_info, "u:p");
  EXPECT_FALSE(ResolveUrl(base, ""));
  EXPECT_FALSE(ResolveUrl(base, "mms://wm.example/live"));
  EXPECT_FALSE(ResolveUrl(base, "relative with blank"));
}

TEST(HttpResponse, FindsTheEndOfTheHead) {
  // The result is the offset just past the blank line: 17 bytes of status line, 6 of "A: b\r\n"
  // and 2 more give 25, where "body" starts. A bare-LF head gives 11 + 5 + 1 = 17.
  EXPECT_EQ(FindHeadEnd("HTTP/1.0 200 OK\r\nA: b\r\n\r\nbody"), 25u);
  EXPECT_EQ(FindHeadEnd("ICY 200 OK\nA: b\n\nbody"), 17u);
  // 0 means no complete head yet, including for empty input.
  EXPECT_EQ(FindHeadEnd("HTTP/1.0 200 OK\r\nA: b\r\n"), 0u);
  EXPECT_EQ(FindHeadEnd(""), 0u);
}

TEST(HttpResponse, ParsesStatusAndFields) {
  // Field names are matched without regard to case and values are trimmed of surrounding blanks. A
  // missing field reads as "", the same as an empty one.
  auto head = ParseResponseHead("HTTP/1.1 302 Found\r\nLocation:  /next \r\nicy-metaint:16000\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 302);
  EXPECT_EQ(head->Field("location"), "/next");
  EXPECT_EQ(head->Field("ICY-METAINT"), "16000");
  EXPECT_EQ(head->Field("missing"), "");

  // An ICY status line with bare LF line ends is accepted like HTTP/1.x.
  auto icy = ParseResponseHead("ICY 200 OK\nicy-name: Radio\n");
  ASSERT_TRUE(icy);
  EXPECT_EQ(icy->status, 200);
  EXPECT_EQ(icy->Field("icy-name"), "Radio");

  // Rejected: HTTP/2, a non-numeric status, a status that is not three digits, a line without a
  // colon, an empty field name and binary data.
  for (const char *bad :
       {"", "garbage", "HTTP/2 200 OK", "HTTP/1.0 2x0 OK", "HTTP/1.0 20 OK", "HTTP/1.0 2000 OK",
        "HTTP/1.0 200 OK\r\nno colon here\r\n", "HTTP/1.0 200 OK\r\n: empty name\r\n", "\x89PNG\r\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseResponseHead(bad));
  }
}

// Runs a whole body through the reader in pieces of `step` bytes.
void Split(const std::string &body, size_t metaint, size_t step, std::string &audio,
           std::vector<std::string> &blocks) {
  IcyReader reader(metaint);
  // The last piece may be shorter. The reader keeps its place between calls, so a block or a
  // length byte may be split across pieces.
  for (size_t at = 0; at < body.size(); at += step) {
    std::string piece = body.substr(at, step);
    reader.Feed(reinterpret_cast<const uint8_t *>(piece.data()), piece.size(), audio, blocks);
  }
}

// Builds one ICY metadata block: a length byte counting 16-byte units, then the text padded with
// NULs. For the 33-byte title below, (33 + 15) / 16 = 3 units, so 48 bytes with 15 NULs.
std::string Block(const std::string &text) {
  size_t length = (text.size() + 15) / 16;
  std::string block(1, static_cast<char>(length));
  block += text;
  block.append(length * 16 - text.size(), '\0');
  return block;
}

TEST(IcyReader, SeparatesAudioAndMetadataExactly) {
  // High bytes, quotes and CR/LF must pass through untouched. Everything from the first NUL on is
  // expected to be dropped.
  std::string binary = "StreamTitle='\x01\xff\x80 \"q\" \r\nline';";
  binary += std::string(1, '\0') + "after the padding is dropped";
  // Sent after length byte 0xFF with no padding, so all MAX_BLOCK bytes are expected back as one
  // block.
  const std::string longest(IcyReader::MAX_BLOCK, 'x');  // a full block without any padding
  std::string audio_in;
  // Multiples of 7 modulo 256 for i below 40 are all distinct, so a lost or misplaced audio byte
  // changes the comparison.
  for (int i = 0; i < 40; i++) audio_in += static_cast<char>(i * 7);
  // Four pieces of 10 audio bytes: a title, an empty block, binary text, the longest block.
  std::string body = audio_in.substr(0, 10) + Block("StreamTitle='A - B';StreamUrl='';") +
                     audio_in.substr(10, 10) + std::string(1, '\0') + audio_in.substr(20, 10) +
                     Block(binary) + audio_in.substr(30, 10) + std::string(1, '\xff') + longest + "tail";
  // Step 1 splits at every byte, including between a length byte and its text.
  for (size_t step : {size_t{1}, size_t{3}, size_t{16}, size_t{4096}}) {
    SCOPED_TRACE(step);
    std::string audio;
    std::vector<std::string> blocks;
    Split(body, 10, step, audio, blocks);
    EXPECT_EQ(audio, audio_in + "tail");
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0], "StreamTitle='A - B';StreamUrl='';");
    EXPECT_EQ(blocks[1], binary.substr(0, binary.find('\0')));
    EXPECT_EQ(blocks[2], longest);
  }
}

TEST(IcyReader, WithoutIntervalEverythingIsAudio) {
  std::string audio;
  std::vector<std::string> blocks;
  // With interval 0 no byte is taken as a length byte. The explicit length keeps the leading NUL
  // in the string.
  Split(std::string("\x00\x05StreamTitle='x';", 17), 0, 5, audio, blocks);
  EXPECT_EQ(audio.size(), 17u);
  EXPECT_TRUE(blocks.empty());
}

TEST(Playlist, Detects) {
  struct Case {
    std::string type, path, body;
    PlaylistKind kind;
  };
  // Detection here works from the type with its parameters, from a BOM with blanks and any case of
  // [Playlist], or from the path's extension in any case with the query ignored. The two MPEG
  // cases show that audio bytes give None even under a .m3u path.
  const Case cases[] = {
      {"audio/x-scpls", "/x", "[playlist]\nFile1=http://a/", PlaylistKind::Pls},
      {"text/plain", "/x", "\xEF\xBB\xBF  [Playlist]\r\nFile1=http://a/", PlaylistKind::Pls},
      {"", "/radio.PLS?x=1", "File1=http://a/", PlaylistKind::Pls},
      {"audio/x-mpegurl", "/x", "http://a/live\n", PlaylistKind::M3u},
      {"audio/mpegurl; charset=utf-8", "/x", "#EXTM3U\n#EXTINF:-1,Radio\nhttp://a/live\n", PlaylistKind::M3u},
      {"", "/list.m3u", "http://a/live\n", PlaylistKind::M3u},
      {"application/vnd.apple.mpegurl", "/x.m3u8", "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n",
       PlaylistKind::Hls},
      {"audio/mpeg", "/live.mp3", "\xff\xfb\x90\x00\x00\x00", PlaylistKind::None},
      {"audio/mpeg", "/live.m3u", std::string("\xff\xfb\x90\x00\x01", 5), PlaylistKind::None},
      {"audio/aacp", "/live", "ID3\x03", PlaylistKind::None},
  };
  for (const Case &c : cases) {
    // The trace shows the body, which may be binary.
    SCOPED_TRACE(c.body);
    EXPECT_EQ(DetectPlaylist(c.type, c.path, c.body), c.kind);
  }
}

TEST(Playlist, TakesTheFirstEntry) {
  // PLS takes File1 over an earlier File2, trims it, and reads keys in any case. Keys without a
  // number and empty values are skipped, so File4 wins in the third case. M3U skips blank and '#'
  // lines, strips a BOM and keeps a relative entry as it stands.
  const std::tuple<PlaylistKind, std::string, std::string> cases[] = {
      {PlaylistKind::Pls, "[playlist]\nNumberOfEntries=2\nFile2=http://b/\nFile1= http://a/live \nTitle1=A\n",
       "http://a/live"},
      {PlaylistKind::Pls, "[playlist]\r\nfile1=http://a/\r\n", "http://a/"},
      {PlaylistKind::Pls, "[playlist]\nFile=http://x/\nFileA=http://y/\nFile3=\nFile4=http://d/\n",
       "http://d/"},
      {PlaylistKind::Pls, "[playlist]\nNumberOfEntries=0\n", ""},
      {PlaylistKind::M3u, "#EXTM3U\n\n#EXTINF:-1,Radio\n  http://a/live  \nhttp://b/\n", "http://a/live"},
      {PlaylistKind::M3u, "\xEF\xBB\xBFrelative.mp3\r\n", "relative.mp3"},
      {PlaylistKind::M3u, "#EXTM3U\n# only comments\n", ""},
      {PlaylistKind::None, "http://a/", ""},
  };
  for (const auto &[kind, text, entry] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(FirstPlaylistEntry(kind, text), entry);
  }
}

// Decodes a chunked body fed in pieces of `step` bytes; the data, and the decoder's state.
std::string Dechunk(ChunkedDecoder &decoder, const std::string &body, size_t step) {
  std::string data;
  for (size_t at = 0; at < body.size(); at += step) {
    std::string piece = body.substr(at, step);
    // Decode rewrites the piece in place and returns how many decoded bytes now lie at its start,
    // so the piece must be a mutable copy.
    size_t n = decoder.Decode(reinterpret_cast<uint8_t *>(piece.data()), piece.size());
    data += piece.substr(0, n);
  }
  return data;
}

TEST(ChunkedDecoder, TakesSizesExtensionsAndTrailersOff) {
  std::string binary;
  for (int c = 0; c < 256; c++) binary += static_cast<char>(c);
  struct Case {
    std::string body, data;
    bool done;      // the final chunk and its trailer were read
    bool boundary;  // the body may end where it was cut
  };
  // Done needs the final chunk and its trailer's blank line. Boundary holds after a chunk's line
  // end or inside a trailer, not inside data or a size line. Bytes after the end are not returned
  // as data.
  const Case cases[] = {
      {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world", true, true},
      // Sizes in either case, with leading zeros; blanks and extensions after them.
      {"0A\r\n0123456789\r\n00000001\r\nx\r\n0\r\n\r\n", "0123456789x", true, true},
      {"a;name=value;quoted=\"a;b\"\r\n0123456789\r\n1 \t ; ext\r\n!\r\n0;last\r\n\r\n", "0123456789!", true,
       true},
      // Line ends as a bare LF; trailer fields after the final chunk; bytes after the end.
      {"3\nabc\n0\nExpires: never\r\nX-Checksum: 1\n\nGET / HTTP/1.1\r\n", "abc", true, true},
      // Data with line ends and every byte value inside.
      {"100\r\n" + binary + "\r\n2\r\n\r\n\r\n0\r\n\r\n", binary + "\r\n", true, true},
      // Cut between chunks, in the trailer, inside a chunk or its size line.
      {"3\r\nabc\r\n", "abc", false, true},
      {"3\r\nabc\r\n0\r\nX: 1\r\n", "abc", false, true},
      {"6\r\nabc", "abc", false, false},
      {"3\r\nabc", "abc", false, false},
      {"3\r\nabc\r", "abc", false, false},
      {"1f", "", false, false},
      {"3;ext=", "", false, false},
  };
  for (const Case &c : cases) {
    for (size_t step : {size_t{1}, size_t{2}, size_t{7}, size_t{4096}}) {
      SCOPED_TRACE(c.body + " in pieces of " + std::to_string(step));
      ChunkedDecoder decoder;
      EXPECT_EQ(Dechunk(decoder, c.body, step), c.data);
      // A body cut short is not an error, only incomplete.
      EXPECT_EQ(decoder.Error(), "");
      EXPECT_EQ(decoder.Done(), c.done);
      EXPECT_EQ(decoder.AtBoundary(), c.boundary);
    }
  }
}

TEST(ChunkedDecoder, BrokenFramingStopsAfterTheDataBeforeIt) {
  const std::string long_line = "1;" + std::string(ChunkedDecoder::MAX_LINE, 'e') + "\r\nx\r\n";
  const std::string long_trailer = "0\r\n" + std::string(ChunkedDecoder::MAX_TRAILER, 't') + "\r\n\r\n";
  // The byte in each message is the first that breaks the size: 0xFF, 'z', '-', the 'x' of "0x10",
  // and the CR of an empty line. 1000001 hex is 16 MiB + 1. Twenty F's, past 64 bits, get the same
  // message. 5000 zeros fail on line length even though their value is 1.
  const std::pair<std::string, std::string> cases[] = {
      // Audio sent without the framing the head announced.
      {"\xff\xfb\x90\x00", "bad chunk size (byte 0xFF)"},
      {"3\r\nabc\r\nzz\r\n", "bad chunk size (byte 0x7A)"},
      {"3\r\nabc\r\n-1\r\n", "bad chunk size (byte 0x2D)"},
      {"3\r\nabc\r\n0x10\r\n", "bad chunk size (byte 0x78)"},
      {"3\r\nabc\r\n\r\n", "bad chunk size (byte 0x0D)"},
      {"3\r\nabc\r\n1000001\r\n", "chunk size beyond 16 MiB"},
      {"3\r\nabc\r\nFFFFFFFFFFFFFFFFFFFF\r\n", "chunk size beyond 16 MiB"},
      {"3\r\nabc\r\n" + std::string(5000, '0') + "1\r\n", "chunk size line longer than 4096 bytes"},
      {"3\r\nabc\r\n" + long_line, "chunk size line longer than 4096 bytes"},
      {"3\rabc", "chunk size line ended by CR without LF"},
      {"3\r\nabcd\r\n", "chunk data not followed by a line end (byte 0x64)"},
      {"3\r\nabc\rX", "chunk data ended by CR without LF"},
      {"3\r\nabc\r\n" + long_trailer, "trailer longer than 16384 bytes"},
  };
  for (const auto &[body, error] : cases) {
    for (size_t step : {size_t{1}, size_t{4096}}) {
      SCOPED_TRACE(body.substr(0, 40) + " in pieces of " + std::to_string(step));
      ChunkedDecoder decoder;
      std::string data = Dechunk(decoder, body, step);
      EXPECT_EQ(decoder.Error(), error);
      // Data decoded before the fault is kept: "abc" when a good chunk came first, nothing
      // otherwise.
      EXPECT_EQ(data, body.rfind("3\r\nabc", 0) == 0 ? "abc" : "");
      EXPECT_FALSE(decoder.Done());
      // Nothing more is taken once the framing broke.
      std::string more = "1\r\nx\r\n";
      // Once broken, the decoder stays broken even for well-formed input.
      EXPECT_EQ(decoder.Decode(reinterpret_cast<uint8_t *>(more.data()), more.size()), 0u);
    }
  }
}

TEST(StreamParsers, SurviveMutatedInput) {
  const std::string seeds[] = {
      "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nicy-metaint: 16\r\n\r\n",
      "[playlist]\nFile1=http://a/\nFile2=b\n",
      "#EXTM3U\n#EXT-X-VERSION:3\nhttp://a/\n",
      "http://user:pw@[::1]:8000/a?b#c",
      "5;x=y\r\nhello\r\n0\r\nTrailer: z\r\n\r\n",
      std::string("0123456789abcdef\x02StreamTitle='x';\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 49),
  };
  // A fixed seed gives the same mutations on every run, so a failure can be repeated.
  std::mt19937 random(20240131);
  auto base = *ParseStreamUrl("http://h/dir/file");
  for (int round = 0; round < 20000; round++) {
    std::string text = seeds[round % std::size(seeds)];
    int edits = 1 + static_cast<int>(random() % 8);
    for (int e = 0; e < edits; e++) {
      // When the text is empty, the only edit that changes it is an insert at 0.
      size_t at = text.empty() ? 0 : random() % text.size();
      // The three edits are overwriting a byte, inserting a random byte, and erasing 1 to 4 bytes.
      // std::string::erase stops at the end when fewer remain.
      switch (random() % 3) {
        case 0:
          if (!text.empty()) text[at] = static_cast<char>(random());
          break;
        case 1:
          text.insert(at, 1, static_cast<char>(random()));
          break;
        default:
          if (!text.empty()) text.erase(at, 1 + random() % 4);
      }
    }
    // Results are ignored: these calls only have to return without a crash or a sanitizer report.
    ParseResponseHead(text);
    FindHeadEnd(text);
    ParseStreamUrl(text);
    ResolveUrl(base, text);
    for (PlaylistKind kind : {PlaylistKind::Pls, PlaylistKind::M3u}) FirstPlaylistEntry(kind, text);
    // The same text serves as type, path and body at once.
    DetectPlaylist(text, text, text);
    std::string audio;
    std::vector<std::string> blocks;
    // The interval is 1 to 32, never 0, so metadata parsing is always on.
    IcyReader reader(1 + random() % 32);
    reader.Feed(reinterpret_cast<const uint8_t *>(text.data()), text.size(), audio, blocks);
    size_t meta_bytes = 0;
    for (const std::string &b : blocks) meta_bytes += b.size();
    // Audio and block text come only from the input, while length bytes and padding are dropped,
    // so their total can never exceed the input's size.
    ASSERT_LE(audio.size() + meta_bytes, text.size());
    ChunkedDecoder chunks;
    // Pieces of 1 to 16 bytes cut lines and chunks at random places.
    std::string data = Dechunk(chunks, text, 1 + random() % 16);
    ASSERT_LE(data.size(), text.size());
  }
}

}  // namespace
