#include "slots/EndedRecording.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "audio/clip/MpegAudio.h"
#include "base/UniqueFd.h"

namespace {

// Samples between the input and a decoder's output of the same moment: lame's encoder delay
// (576) and an MP3 decoder's (529); for twolame's Layer II the analysis and synthesis filter
// banks together (481). A file without a finished LAME tag decodes with this much lead-in
// that is not input.
constexpr uint64_t MP3_PIPELINE_DELAY = 576 + 529;
constexpr uint64_t MP2_PIPELINE_DELAY = 481;
constexpr size_t ID3V1_BYTES = 128;
constexpr size_t OGG_PAGE_HEADER = 27;

// The file mapped for reading.
class MappedFile {
 public:
  explicit MappedFile(const std::string &path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat st;
    if (!fd || ::fstat(fd.Get(), &st) != 0 || st.st_size <= 0) return;
    size = static_cast<size_t>(st.st_size);
    void *p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.Get(), 0);
    if (p == MAP_FAILED) {
      size = 0;
      return;
    }
    data = static_cast<const uint8_t *>(p);
  }
  ~MappedFile() {
    if (data) ::munmap(const_cast<uint8_t *>(data), size);
  }
  MappedFile(const MappedFile &) = delete;
  MappedFile &operator=(const MappedFile &) = delete;
  bool Opened() const noexcept { return static_cast<bool>(fd); }

  UniqueFd fd;
  const uint8_t *data = nullptr;
  size_t size = 0;
};

// What a scan found: the input frames held and where the complete part of the file ends.
struct Scan {
  uint64_t frames = 0;
  size_t complete = 0;
};

std::optional<Scan> ScanMpeg(const uint8_t *p, size_t size, int layer, int rate) noexcept {
  size_t pos = 0;
  // An ID3v2 tag that encoder options may have put first.
  if (size >= 10 && std::memcmp(p, "ID3", 3) == 0) {
    const size_t body = (size_t{p[6]} & 0x7F) << 21 | (size_t{p[7]} & 0x7F) << 14 |
                        (size_t{p[8]} & 0x7F) << 7 | (size_t{p[9]} & 0x7F);
    pos = 10 + body + ((p[5] & 0x10) ? 10 : 0);
  }
  uint64_t frames = 0;
  int samples = 0;
  bool first = true;
  std::optional<MpegTag> tag;
  while (pos < size) {
    if (size - pos < 4) break;
    const std::optional<MpegHeader> h = ParseMpegHeader(p + pos);
    if (!h) {
      // A finished file may end with an ID3v1 tag; anything else is not the program's output.
      if (size - pos == ID3V1_BYTES && std::memcmp(p + pos, "TAG", 3) == 0) {
        pos = size;
        break;
      }
      return std::nullopt;
    }
    // The program resampled (or this is another stream): the frames do not count input.
    if (h->layer != layer || h->rate != rate || (samples != 0 && h->samples != samples)) return std::nullopt;
    if (h->frame_bytes == 0 || h->frame_bytes > size - pos) break;
    samples = h->samples;
    if (first && layer == 3) tag = ParseMpegTag(p + pos, *h);
    if (!(first && tag)) frames++;
    first = false;
    pos += h->frame_bytes;
  }
  Scan scan;
  scan.complete = pos;
  const uint64_t coded = frames * static_cast<uint64_t>(samples);
  uint64_t lead = layer == 3 ? MP3_PIPELINE_DELAY : MP2_PIPELINE_DELAY;
  // A finished file's LAME tag tells its delay and padding, which a decoder drops.
  if (tag && !tag->lame_placeholder && tag->delay >= 0 && tag->padding >= 0)
    lead = static_cast<uint64_t>(tag->delay) + static_cast<uint64_t>(tag->padding);
  scan.frames = coded - std::min(coded, lead);
  return scan;
}

uint64_t Le64(const uint8_t *p) noexcept {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

std::optional<Scan> ScanOgg(const uint8_t *p, size_t size, int rate) noexcept {
  size_t pos = 0;
  int64_t last = 0;
  bool identified = false;
  while (pos < size) {
    if (size - pos < OGG_PAGE_HEADER) break;
    if (std::memcmp(p + pos, "OggS", 4) != 0) return std::nullopt;
    const size_t segments = p[pos + 26];
    if (size - pos < OGG_PAGE_HEADER + segments) break;
    size_t body = 0;
    for (size_t i = 0; i < segments; i++) body += p[pos + OGG_PAGE_HEADER + i];
    const size_t page = OGG_PAGE_HEADER + segments + body;
    if (size - pos < page) break;
    const uint8_t *packet = p + pos + OGG_PAGE_HEADER + segments;
    if (!identified) {
      // The Vorbis identification header: its rate must be the input's.
      if (body < 16 || std::memcmp(packet, "\x01vorbis", 7) != 0) return std::nullopt;
      const int file_rate = packet[12] | packet[13] << 8 | packet[14] << 16 | packet[15] << 24;
      if (file_rate != rate) return std::nullopt;
      identified = true;
    }
    // The sample position at the end of the last packet that ends on this page; -1 when none does.
    const auto granule = static_cast<int64_t>(Le64(p + pos + 6));
    if (granule >= 0) last = granule;
    pos += page;
  }
  Scan scan;
  scan.complete = pos;
  scan.frames = static_cast<uint64_t>(last);
  return scan;
}

}  // namespace

std::optional<uint64_t> SettleEndedRecording(const std::string &path, TSlotFormat format, int rate) noexcept {
  std::optional<Scan> scan;
  size_t size = 0;
  {
    MappedFile file(path);
    if (!file.Opened()) return std::nullopt;
    size = file.size;
    // A program killed before its first output leaves an empty file: it holds nothing.
    if (size == 0) return 0;
    if (!file.data) return std::nullopt;
    switch (format) {
      case TSlotFormat::MP3:
        scan = ScanMpeg(file.data, size, 3, rate);
        break;
      case TSlotFormat::MP2:
        scan = ScanMpeg(file.data, size, 2, rate);
        break;
      case TSlotFormat::OGG:
        scan = ScanOgg(file.data, size, rate);
        break;
      default:
        return std::nullopt;
    }
  }
  if (!scan) return std::nullopt;
  if (scan->complete < size) {
    // The incomplete end would decode to noise in one decoder and to nothing in another.
    UniqueFd out(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!out || ::ftruncate(out.Get(), static_cast<off_t>(scan->complete)) != 0) return std::nullopt;
  }
  return scan->frames;
}
