// GET /ws/slot/n/clip?from=...&to=... and .../clip.cue?...: any time range of a slot's
// recordings as one file, made while it is sent, and the cue sheet of that range.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include "audio/EncoderProcess.h"
#include "audio/clip/AudioClip.h"
#include "base/DateTime.h"
#include "base/Paths.h"
#include "slots/CueSheet.h"
#include "slots/RecordingFiles.h"
#include "web/ClipPlan.h"
#include "web/WebFormat.h"
#include "web/WebService.h"

namespace {

constexpr double MAX_CLIP_SECONDS = 24 * 3600;
// Rows that start this long before the range are looked at (the longest time slot is a day).
constexpr double LOOKBACK_SECONDS = 25 * 3600;
// The most recordings a clip may span (a day of one-minute files is 1440).
constexpr int64_t MAX_CLIP_RECORDINGS = 5000;
// Clips made at the same time; more are refused (503) until one of them ends.
constexpr int MAX_RUNNING_CLIPS = 8;
// Ogg clips are encoded at this rate at least: a second generation of Vorbis at a stereo
// recording's usual 128 kbit/s adds artefacts of its own to what was encoded once already (a
// steady tone warbles); at 256 kbit/s far fewer.
constexpr int OGG_CLIP_KBPS = 256;
constexpr int OGG_MONO_CLIP_KBPS = 160;
// Gaps listed in the header; the rest are counted.
constexpr size_t MAX_LISTED_GAPS = 50;
// A cue sheet larger than this is not read.
constexpr std::streamsize MAX_CUE_BYTES = 1 << 20;

std::atomic<int> running_clips{0};

// Seconds of a local wall-clock time, counted as the rows count them.
double ClockSeconds(const DateTimeParts &p) noexcept {
  return static_cast<double>(DaysFromCivil(p.year, p.month, p.day)) * 86400.0 + p.hour * 3600 +
         p.minute * 60 + p.second;
}

DateTimeParts PartsOf(double seconds) noexcept { return DecodeDateTime(seconds / 86400.0); }

// "yyyy-mm-ddThh:nn:ss.zzz" of a clock time, or without milliseconds.
std::string IsoText(double seconds, bool milliseconds) {
  double whole = std::floor(seconds);
  int ms = static_cast<int>(std::lround((seconds - whole) * 1000));
  if (ms == 1000) whole += 1, ms = 0;
  DateTimeParts p = PartsOf(whole);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute,
                p.second);
  std::string out = text;
  if (milliseconds) {
    std::snprintf(text, sizeof text, ".%03d", ms);
    out += text;
  }
  return out;
}

// A value as it may appear in a message: printable, not too long.
std::string Shown(const std::string &value) {
  std::string out;
  for (char c : value.substr(0, 40)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
  return value.size() > 40 ? out + "..." : out;
}

// A time of the query: "yyyy-mm-ddThh:nn:ss" (a blank in place of the T is taken too, as the
// rows write it). Throws WebClientError with the text for the user.
double ParseClipTime(const WebRequest &request, const char *name) {
  std::string value;
  bool found = false;
  for (const auto &[key, v] : request.params)
    if (key == name) value = v, found = true;
  const std::string form = "YYYY-MM-DDTHH:MM:SS";
  if (!found || value.empty())
    throw WebClientError(std::string("Missing \"") + name + "\": give the time as " + form +
                         ", for example " + name + "=2024-01-31T10:55:00");
  const std::string pattern = "dddd-dd-ddTdd:dd:dd";
  bool shaped = value.size() == pattern.size();
  for (size_t i = 0; shaped && i < pattern.size(); i++) {
    char c = value[i], p = pattern[i];
    shaped = p == 'd' ? (c >= '0' && c <= '9') : p == 'T' ? (c == 'T' || c == ' ') : c == p;
  }
  if (!shaped)
    throw WebClientError(std::string("\"") + name + "\" is not a time of the form " + form + ": " +
                         Shown(value));
  auto number = [&](size_t at, size_t length) { return std::stoi(value.substr(at, length)); };
  const int y = number(0, 4), mo = number(5, 2), d = number(8, 2), h = number(11, 2), mi = number(14, 2),
            s = number(17, 2);
  if (!IsValidDate(y, mo, d) || h > 23 || mi > 59 || s > 59)
    throw WebClientError(std::string("\"") + name + "\" names a time that does not exist: " + Shown(value));
  // A local time that the clock skipped (the hour lost when daylight-saving time begins).
  std::tm tm{};
  tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s;
  tm.tm_isdst = -1;
  std::tm asked = tm;
  if (std::mktime(&tm) != static_cast<std::time_t>(-1) &&
      (tm.tm_hour != asked.tm_hour || tm.tm_min != asked.tm_min || tm.tm_mday != asked.tm_mday))
    throw WebClientError(std::string("\"") + name +
                         "\" names a time that does not exist here (the clock skipped it): " + Shown(value));
  return ClockSeconds(DateTimeParts{y, mo, d, h, mi, s});
}

// A file name of the range: "<slot> 2024-01-31 10-55-00 to 11-10-00.mp3".
std::string ClipFileName(const std::string &slot, double from, double to, const std::string &ext) {
  auto text = [](double t, bool date) {
    DateTimeParts p = PartsOf(t);
    char s[40];
    if (date)
      std::snprintf(s, sizeof s, "%04d-%02d-%02d %02d-%02d-%02d", p.year, p.month, p.day, p.hour, p.minute,
                    p.second);
    else
      std::snprintf(s, sizeof s, "%02d-%02d-%02d", p.hour, p.minute, p.second);
    return std::string(s);
  };
  bool same_day = std::floor(from / 86400) == std::floor((to - 1) / 86400);
  std::string name = slot;
  for (char &c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == '"') c = '_';
  return name + " " + text(from, true) + " to " + text(to, !same_day) + ext;
}

std::string DispositionOf(const std::string &file_name) {
  std::string ascii, encoded;
  for (unsigned char c : file_name) {
    ascii += c >= 0x80 ? '_' : static_cast<char>(c);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      encoded += hex;
    }
  }
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

// A stored file name that stays inside the slot's folder.
bool InsideFolder(const std::string &name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

struct RangeRecordings {
  std::vector<ClipRecording> placed;
  std::vector<std::string> paths;
  std::vector<double> file_seconds;  // the row's duration, -1 when it has none
};

// The slot's recordings around [from, to): rows that start up to a day before it, and the
// last one before those (a file that was never cut), each with the length of its audio.
RangeRecordings FindRecordings(WebHost &host, int slot, const WebSlotStatus &status, double from, double to) {
  RangeRecordings found;
  SqliteDb db = host.OpenSlotDatabase(slot);
  const std::string since = FormatTimestamp((from - LOOKBACK_SECONDS) / 86400.0);
  SqliteStatement before(db,
                         "SELECT id, starttime, duration, filename FROM recordings WHERE starttime < ? "
                         "ORDER BY starttime DESC, id DESC LIMIT 1");
  before.Bind(1, since);
  SqliteStatement range(db,
                        "SELECT id, starttime, duration, filename FROM recordings WHERE starttime >= ? AND "
                        "starttime < ? ORDER BY starttime, id LIMIT ?");
  range.Bind(1, since);
  range.Bind(2, FormatTimestamp(to / 86400.0));
  range.Bind(3, MAX_CLIP_RECORDINGS + 1);
  int64_t rows = 0;
  for (SqliteStatement *q : {&before, &range}) {
    while (q->Step()) {
      if (q == &range && ++rows > MAX_CLIP_RECORDINGS)
        throw WebClientError("The range holds more than " + std::to_string(MAX_CLIP_RECORDINGS) +
                             " recordings; choose a shorter one");
      double start_dt;
      const std::string name = q->ColumnText(3);
      if (!ParseTimestamp(q->ColumnText(1), start_dt) || !InsideFolder(name)) continue;
      const double start = ClockSeconds(DecodeDateTime(start_dt));
      double seconds = q->ColumnIsNull(2) ? -1 : q->ColumnDouble(2);
      const std::string path = IncludeTrailingDelimiter(status.Folder) + name;
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (start > to || (seconds >= 0 && start + seconds < from)) continue;
      double length = seconds;
      if (seconds < 0) {
        // The file being written, or one whose end was never recorded: what is on disk.
        try {
          length = ProbeRecording(path, -1).seconds;
        } catch (const ClipError &) {
          continue;
        }
      }
      found.placed.push_back({start, length});
      found.paths.push_back(path);
      found.file_seconds.push_back(seconds);
    }
  }
  return found;
}

// The clip's body: the clip, made as the server asks for it.
class ClipBody : public StreamBody {
 public:
  explicit ClipBody(std::unique_ptr<AudioClip> _clip) : clip(std::move(_clip)) {}
  ~ClipBody() override { running_clips--; }
  size_t Read(char *buffer, size_t max) override { return clip->Read(buffer, max); }

 private:
  std::unique_ptr<AudioClip> clip;
};

struct ClipKind {
  ClipFormat format;
  std::string extension;
  std::string content_type;
};

ClipKind KindOf(const WebSlotStatus &s) {
  ClipKind kind;
  ClipFormat &f = kind.format;
  f.rate = s.Samplerate;
  f.channels = s.Mode == "mono" ? 1 : 2;
  f.joint_stereo = s.Mode == "jointstereo";
  f.kbps = s.Bitrate;
  if (s.Format == "mp3" || s.Format == "mp2") {
    f.codec = s.Format == "mp3" ? ClipFormat::Codec::MP3 : ClipFormat::Codec::MP2;
    kind.extension = "." + s.Format;
    kind.content_type = "audio/mpeg";
  } else if (s.Format == "ogg") {
    // The slot's own encoder and options, writing to standard output.
    SlotConfiguration c;
    c.Format = TSlotFormat::OGG;
    c.Mode = s.Mode == "mono"          ? TSlotMode::Mono
             : s.Mode == "jointstereo" ? TSlotMode::JointStereo
                                       : TSlotMode::Stereo;
    c.ActiveSamplerate = s.Samplerate;
    c.Bitrate = std::max(s.Bitrate, f.channels == 1 ? OGG_MONO_CLIP_KBPS : OGG_CLIP_KBPS);
    c.EncoderOptions = s.EncoderOptions;
    c.EncoderFilename = s.EncoderFilename;
    f.codec = ClipFormat::Codec::Command;
    f.command = SplitCommandLine(BuildEncoderCommandLine(c, "-"));
    // Without the recorder's minimum bitrate: it turns on oggenc's bitrate management, which
    // takes four to five times the processor time and, at a clip's rate, holds nothing back.
    // Options of the slot's own are kept as they are.
    for (size_t i = 0; i + 3 < f.command.size(); i++)
      if (f.command[i] == "-b" && f.command[i + 2] == "-m" && f.command[i + 3] == "16") {
        f.command.erase(f.command.begin() + static_cast<std::ptrdiff_t>(i) + 2,
                        f.command.begin() + static_cast<std::ptrdiff_t>(i) + 4);
        break;
      }
    kind.extension = ".ogg";
    kind.content_type = "audio/ogg";
  } else {
    throw WebClientError(
        "Clips of this slot's format (" + s.Format + ") cannot be made; MP3, MP2 and Ogg can", 501);
  }
  return kind;
}

// Tracks of a stored cue sheet: title and offset in seconds from the file's start.
std::vector<std::pair<std::string, double>> ReadCueTracks(const std::string &path) {
  std::vector<std::pair<std::string, double>> tracks;
  std::ifstream in(path, std::ios::binary);
  if (!in) return tracks;
  std::string text(static_cast<size_t>(MAX_CUE_BYTES), '\0');
  in.read(text.data(), MAX_CUE_BYTES);
  text.resize(static_cast<size_t>(in.gcount()));
  std::string title;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t at = line.find_first_not_of(' ');
    if (at == std::string::npos) continue;
    if (line.compare(at, 6, "TRACK ") == 0) {
      title.clear();
    } else if (line.compare(at, 6, "TITLE ") == 0) {
      size_t open = line.find('"', at), close = line.rfind('"');
      if (open != std::string::npos && close > open) title = line.substr(open + 1, close - open - 1);
    } else if (line.compare(at, 9, "INDEX 01 ") == 0) {
      unsigned m, s, f;
      char tail;
      if (std::sscanf(line.c_str() + at + 9, "%u:%u:%u%c", &m, &s, &f, &tail) == 3 && s < 60 && f < 75 &&
          m < 100000)
        tracks.emplace_back(title, m * 60.0 + s + f / 75.0);
    }
  }
  return tracks;
}

}  // namespace

WebClientError::WebClientError(const std::string &message, int _status)
    : std::runtime_error(message), status(_status) {}

void WebService::Clip(int slot, bool cue, const WebRequest &request, WebResponse &response) {
  const double from = ParseClipTime(request, "from");
  const double to = ParseClipTime(request, "to");
  if (to <= from) throw WebClientError("\"to\" must be after \"from\"");
  if (to - from > MAX_CLIP_SECONDS) throw WebClientError("A clip may span at most 24 hours");

  const WebSlotStatus status = host.SlotStatus(slot);
  if (cue && !status.CueSheet) throw WebClientError("This slot writes no cue sheets", 404);
  const ClipKind kind = KindOf(status);
  RangeRecordings found = FindRecordings(host, slot, status, from, to);
  ClipPlan plan = PlanClip(found.placed, from, to);
  // A file that cannot be read as audio is a gap like a missing one.
  bool unreadable = false;
  for (const ClipStretch &stretch : plan.stretches) {
    if (found.file_seconds[stretch.recording] < 0) continue;  // read already
    try {
      ProbeRecording(found.paths[stretch.recording], found.file_seconds[stretch.recording]);
    } catch (const ClipError &) {
      found.placed[stretch.recording].seconds = 0;
      unreadable = true;
    }
  }
  if (unreadable) plan = PlanClip(found.placed, from, to);
  if (plan.stretches.empty())
    throw WebClientError("No recordings of \"" + status.Name + "\" between " + IsoText(from, false) +
                             " and " + IsoText(to, false),
                         404);
  const std::string file_name = ClipFileName(status.Name, from, to, kind.extension);

  if (cue) {
    std::vector<std::string> lines{CueFileLine(file_name)};
    int track = 0;
    for (const ClipStretch &stretch : plan.stretches) {
      for (const auto &[title, offset] : ReadCueTracks(found.paths[stretch.recording] + ".cue")) {
        if (offset < stretch.begin || offset >= stretch.begin + stretch.length) continue;
        auto ms = static_cast<uint64_t>(std::llround((stretch.at + offset - stretch.begin) * 1000));
        for (std::string &line : CueTrackLines(++track, title, ms)) lines.push_back(std::move(line));
      }
    }
    response.headers.emplace_back("Content-Disposition", DispositionOf(file_name + ".cue"));
    response.content_type = "application/x-cue";
    response.text = CueSheetText(lines);
    return;
  }

  std::vector<ClipPiece> pieces;
  for (const ClipStretch &stretch : plan.stretches)
    pieces.push_back(
        {found.paths[stretch.recording], stretch.begin, stretch.end, found.file_seconds[stretch.recording]});
  if (running_clips.fetch_add(1) >= MAX_RUNNING_CLIPS) {
    running_clips--;
    throw WebClientError("Too many clips are being made at once; try again in a moment", 503);
  }
  std::unique_ptr<AudioClip> clip;
  try {
    clip = std::make_unique<AudioClip>(pieces, kind.format);
  } catch (...) {
    running_clips--;
    throw;
  }
  response.stream = std::make_unique<ClipBody>(std::move(clip));
  response.content_type = kind.content_type;
  response.headers.emplace_back("Content-Disposition", DispositionOf(file_name));
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", plan.seconds);
  response.headers.emplace_back("X-Clip-Seconds", seconds);
  // The page offers the clip's cue sheet when the slot writes them.
  if (status.CueSheet) response.headers.emplace_back("X-Clip-Cue", "yes");
  if (!plan.gaps.empty()) {
    std::string missing;
    for (size_t i = 0; i < plan.gaps.size() && i < MAX_LISTED_GAPS; i++)
      missing += (i ? ", " : "") + IsoText(plan.gaps[i].from, true) + "/" + IsoText(plan.gaps[i].to, true);
    if (plan.gaps.size() > MAX_LISTED_GAPS)
      missing += ", and " + std::to_string(plan.gaps.size() - MAX_LISTED_GAPS) + " further stretches";
    response.headers.emplace_back("X-Clip-Missing", missing);
  }
}
