#include "audio/clip/MpegFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "audio/clip/AudioClip.h"

namespace {

constexpr size_t BUFFER_BYTES = 64 * 1024;
// lame's encoder delay when the file does not say (a file still being written).
constexpr int LAME_DELAY = 576;
// What FFmpeg's Layer III decoder adds to an encoder's delay; its Layer II decoder and the
// usual Layer II encoders (twolame, FFmpeg's) together delay by 481 samples.
constexpr int LAYER3_DECODER_DELAY = 529;
constexpr int LAYER2_DELAY = 481;

}  // namespace

MpegFile::MpegFile(const std::string &_path) : path(_path), buffer(BUFFER_BYTES) {
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ClipError("Cannot open \"" + path + "\": " + std::strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw ClipError("\"" + path + "\" is not a file");
  }
  size = static_cast<uint64_t>(st.st_size);
  // An ID3v2 tag: "ID3", version, flags, then its size in four 7-bit bytes.
  if (Fill(10) && std::memcmp(&buffer[pos], "ID3", 3) == 0) {
    const uint8_t *s = &buffer[pos + 6];
    uint64_t tag_bytes = 10 + ((uint64_t{s[0]} << 21) | (s[1] << 14) | (s[2] << 7) | s[3]);
    if (buffer[pos + 5] & 0x10) tag_bytes += 10;  // footer
    first = tag_bytes;
  }
  buffer_at = first;
  pos = length = 0;
  MpegHeader h;
  if (!Fill(4) || !ParseMpegHeader(&buffer[pos]) || !Fill(ParseMpegHeader(&buffer[pos])->frame_bytes)) {
    ::close(fd);
    throw ClipError("\"" + path + "\" holds no MPEG audio");
  }
  h = *ParseMpegHeader(&buffer[pos]);
  format = h;
  if (std::optional<MpegTag> t = ParseMpegTag(&buffer[pos], h)) {
    tag = *t;
    first += h.frame_bytes;
    pos += h.frame_bytes;
    // The tag frame may differ in bit rate; the format is that of the audio.
    if (Fill(4))
      if (std::optional<MpegHeader> a = ParseMpegHeader(&buffer[pos])) format = *a;
  }
  if (format.layer == 3)
    skip = (tag.delay >= 0 ? tag.delay : LAME_DELAY) + LAYER3_DECODER_DELAY;
  else
    skip = LAYER2_DELAY;
}

MpegFile::~MpegFile() {
  if (fd >= 0) ::close(fd);
}

bool MpegFile::Fill(size_t need) {
  if (length - pos >= need) return true;
  if (pos > 0) {
    std::memmove(buffer.data(), buffer.data() + pos, length - pos);
    buffer_at += pos;
    length -= pos;
    pos = 0;
  }
  if (need > buffer.size()) buffer.resize(need);
  while (length < need) {
    uint64_t at = buffer_at + length;
    if (at >= size) return false;
    size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size() - length, size - at));
    ssize_t n = ::pread(fd, buffer.data() + length, want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ClipError("Cannot read \"" + path + "\": " + std::strerror(errno));
    if (n == 0) return false;  // the file shrank
    length += static_cast<size_t>(n);
  }
  return true;
}

bool MpegFile::Peek(MpegHeader &header) {
  if (!Fill(4)) return false;
  std::optional<MpegHeader> h = ParseMpegHeader(&buffer[pos]);
  if (!h || h->version != format.version || h->layer != format.layer || h->rate != format.rate) return false;
  if (!Fill(h->frame_bytes)) return false;
  header = *h;
  return true;
}

bool MpegFile::Next(std::string &frame, MpegHeader &header) {
  if (!Peek(header)) return false;
  frame.assign(reinterpret_cast<const char *>(&buffer[pos]), header.frame_bytes);
  pos += header.frame_bytes;
  index++;
  return true;
}

bool MpegFile::SkipTo(int64_t target) {
  MpegHeader h;
  while (index < target) {
    if (!Peek(h)) return false;
    pos += h.frame_bytes;
    index++;
  }
  return true;
}

int64_t MpegFile::CountFrames() {
  MpegHeader h;
  while (Peek(h)) {
    pos += h.frame_bytes;
    index++;
  }
  int64_t count = index;
  Rewind();
  return count;
}

void MpegFile::Rewind() {
  buffer_at = first;
  pos = length = 0;
  index = 0;
}
