/*
 * Removes chunked framing from an HTTP body with a state machine that can resume at any byte
 * between calls. Decode copies runs of chunk data to the front of the buffer. It takes each
 * framing byte one at a time, and each state picks the next. A CR moves to State::Lf, where
 * after_lf and lf_line say what follows and what to name in an error. Fail and the end of the body
 * both stop the loop, so any later call returns 0.
 */
#include "audio/ffmpeg/ChunkedDecoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Returns -1 for any non-hex byte, which ends a run of size digits.
int HexDigit(uint8_t c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte as a hex code, e.g. 10 becomes "0x0A", so control bytes stay readable in an error.
std::string ByteText(uint8_t c) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", c);
  return text;
}

}  // namespace

bool ChunkedDecoder::AtBoundary() const noexcept {
  switch (state) {
    case State::SizeFirst:
    case State::TrailerFirst:
    case State::Trailer:
    case State::Done:
      return true;
    case State::Lf:
      // Inside the trailer, or after the final chunk.
      return after_lf == State::TrailerFirst || after_lf == State::Done;
    default:
      return false;
  }
}

void ChunkedDecoder::Fail(const std::string &text) noexcept {
  state = State::Failed;
  try {
    error = text;
  } catch (...) {
    // Out of memory for the text: the state still says the framing is broken.
  }
  // If copying the text threw, Error() must still be non-empty while the state is Failed.
  if (error.empty()) error = "broken chunk framing";
}

ChunkedDecoder::State ChunkedDecoder::AfterSizeLine() noexcept {
  // Resets the line count so the trailer is measured from zero; "0\r\n" leads to TrailerFirst.
  line = 0;
  return chunk_left == 0 ? State::TrailerFirst : State::Data;
}

void ChunkedDecoder::ExpectLf(State next, const char *what) noexcept {
  after_lf = next;
  lf_line = what;
  state = State::Lf;
}

size_t ChunkedDecoder::Decode(uint8_t *data, size_t size) noexcept {
  size_t in = 0, out = 0;
  while (in < size && state != State::Done && state != State::Failed) {
    if (state == State::Data) {
      // The minimum is taken in 64 bits, so a large chunk_left is not cut down before the
      // comparison. The copy moves data backwards within the buffer, so the ranges can overlap.
      size_t n = static_cast<size_t>(std::min<uint64_t>(chunk_left, size - in));
      std::memmove(data + out, data + in, n);
      in += n;
      out += n;
      chunk_left -= n;
      if (chunk_left == 0) state = State::DataEnd;
      continue;
    }
    const uint8_t c = data[in++];
    switch (state) {
      case State::SizeFirst: {
        int digit = HexDigit(c);
        if (digit < 0) {
          Fail("bad chunk size (byte " + ByteText(c) + ")");
          break;
        }
        chunk_left = static_cast<uint64_t>(digit);
        line = 1;
        state = State::Size;
        break;
      }
      case State::Size: {
        int digit = HexDigit(c);
        if (digit >= 0) {
          // Checked after each digit, so chunk_left never exceeds 16 MiB * 16 + 15 and cannot
          // overflow. "1000000" is accepted; "1000001" fails.
          chunk_left = chunk_left * 16 + static_cast<uint64_t>(digit);
          if (chunk_left > MAX_CHUNK_SIZE) {
            Fail("chunk size beyond " + std::to_string(MAX_CHUNK_SIZE >> 20) + " MiB");
            break;
          }
          if (++line > MAX_LINE) Fail("chunk size line longer than " + std::to_string(MAX_LINE) + " bytes");
          break;
        }
        state = State::SizeTail;
        // The byte after the digits is handled by SizeTail.
        in--;  // the byte after the digits is looked at again
        break;
      }
      case State::SizeTail:
      case State::Extension:
        if (++line > MAX_LINE) {
          Fail("chunk size line longer than " + std::to_string(MAX_LINE) + " bytes");
        } else if (c == '\r') {
          ExpectLf(AfterSizeLine(), "chunk size line");
        } else if (c == '\n') {
          state = AfterSizeLine();
        } else if (state == State::Extension || c == ';') {
          state = State::Extension;
        } else if (c != ' ' && c != '\t') {
          Fail("bad chunk size (byte " + ByteText(c) + ")");
        }
        break;
      case State::DataEnd:
        if (c == '\r')
          ExpectLf(State::SizeFirst, "chunk data");
        else if (c == '\n')
          state = State::SizeFirst;
        else
          Fail("chunk data not followed by a line end (byte " + ByteText(c) + ")");
        break;
      case State::TrailerFirst:
      case State::Trailer:
        // line is not reset between trailer lines, so MAX_TRAILER bounds the whole trailer.
        if (++line > MAX_TRAILER) {
          Fail("trailer longer than " + std::to_string(MAX_TRAILER) + " bytes");
        } else if (c == '\r') {
          if (state == State::TrailerFirst)
            ExpectLf(State::Done, "chunked body");
          else
            ExpectLf(State::TrailerFirst, "trailer line");
        } else if (c == '\n') {
          // A line end at the start of a line ends the body; otherwise it ends one trailer field.
          state = state == State::TrailerFirst ? State::Done : State::TrailerFirst;
        } else {
          state = State::Trailer;
        }
        break;
      case State::Lf:
        if (c == '\n')
          state = after_lf;
        else
          Fail(std::string(lf_line) + " ended by CR without LF");
        break;
      case State::Data:
      case State::Done:
      case State::Failed:
        break;
    }
  }
  return out;
}
