#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Takes the chunked transfer coding off an HTTP body: each chunk is a size in hexadecimal
// (with optional extensions after ";"), a line end, that many bytes of data and a line end;
// a chunk of size 0 ends the body, followed by optional trailer fields and an empty line.
// Sizes, extensions and trailers are read and dropped; what is left is the body's data.
// Line ends are CR LF or a bare LF. Sizes, lines and the trailer are bounded, so that a
// broken or hostile server cannot make the client read framing without end.
class ChunkedDecoder {
 public:
  static constexpr uint64_t MAX_CHUNK_SIZE = 16 << 20;
  // A size line with its extensions, or the whole trailer.
  static constexpr size_t MAX_LINE = 4096;
  static constexpr size_t MAX_TRAILER = 16384;

  // Decodes the next `size` received bytes in place: their data moves to the front of the
  // buffer, and the count of data bytes is returned. A framing error stops decoding: the
  // data before it is returned and Error() says what was wrong; nothing after it is taken.
  // Bytes after the end of the body are ignored.
  size_t Decode(uint8_t *data, size_t size) noexcept;

  // The final chunk and the trailer have been read.
  bool Done() const noexcept { return state == State::Done; }
  // What was wrong with the framing; empty while it is sound.
  const std::string &Error() const noexcept { return error; }
  // The body may end here without cutting anything: between two chunks, or after the final
  // chunk. A connection that closes anywhere else closed inside a chunk.
  bool AtBoundary() const noexcept;

 private:
  enum class State {
    SizeFirst,
    Size,
    SizeTail,
    Extension,
    Data,
    DataEnd,
    TrailerFirst,
    Trailer,
    Lf,
    Done,
    Failed
  };
  void Fail(const std::string &text) noexcept;
  // The state after a chunk's size line: its data, or the trailer after the final chunk.
  State AfterSizeLine() noexcept;
  // A CR ended `what`: an LF must follow, then `next`.
  void ExpectLf(State next, const char *what) noexcept;

  State state = State::SizeFirst;
  uint64_t chunk_left = 0;            // the size being read, then the data bytes still to come
  size_t line = 0;                    // bytes of the current size line, or of the trailer so far
  State after_lf = State::SizeFirst;  // what follows the LF that State::Lf waits for
  const char *lf_line = "";           // the line that LF ends, for the error
  std::string error;
};
