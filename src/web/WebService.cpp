/*
 * GET handlers of the web service and the START/STOP command of POST /execute. Each handler takes
 * a fresh WebSlotStatus from the host, and where needed opens the slot's database to query its
 * recordings table. Handlers answer through SendText, SendJson or a FileBody on the response, or
 * they throw and leave the error reply to the caller. ParseRange turns one Range header into an
 * inclusive byte span that GetFile serves with status 206 or 416.
 */
#include "web/WebService.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/DateTime.h"
#include "base/MsClock.h"
#include "base/Paths.h"
#include "base/TVorliskRegExpr.h"
#include "base/Text.h"
#include "web/Json.h"
#include "web/Metrics.h"
#include "web/WebFormat.h"

namespace {

// A half-open span [start, end) on starttime. Both bounds are bound as text, and both
// WeekCalendarEvents and DayList use this query.
constexpr const char *SELECT_RANGE =
    "SELECT id, starttime, duration FROM recordings WHERE starttime >= ? AND starttime < ?";

// Whole seconds since a tick of MsClock; the difference is unsigned, as the clock's readers take it.
uint64_t SecondsSince(uint64_t tick) { return (MsClock() - tick) / 1000; }

// The value has the unit of EncodeDateTime, where one day is 1.0, since DayList adds 1 for the
// next day. The exception quotes the stored text so that the error reply names it.
double StartTime(const std::string &text) {
  double dt = 0;
  if (!ParseTimestamp(text, dt)) throw std::runtime_error("'" + text + "' is not a valid date and time");
  return dt;
}

// One byte range of a file of size bytes, from a Range header: false for a header to ignore
// (another unit, several ranges, bad syntax), and unsatisfiable set for a range past the end.
bool ParseRange(const std::string &header, uint64_t size, uint64_t &first, uint64_t &last,
                bool &unsatisfiable) {
  // Cleared first, so every early false other than a range past the end means "ignore the header
  // and send the whole file".
  unsatisfiable = false;
  // The unit must be written "bytes=" exactly as shown; any other spelling is ignored.
  if (header.compare(0, 6, "bytes=") != 0) return false;
  std::string spec = header.substr(6);
  while (!spec.empty() && spec.back() == ' ') spec.pop_back();
  while (!spec.empty() && spec.front() == ' ') spec.erase(0, 1);
  size_t dash = spec.find('-');
  // "bytes=0-1,5-6" is ignored, and the whole file goes out with status 200.
  if (dash == std::string::npos || spec.find(',') != std::string::npos) return false;
  std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
  auto number = [](const std::string &s, uint64_t &v) {
    // At most 18 digits keeps std::stoull below 2^64, and a sign or space fails the digit test.
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    v = std::stoull(s);
    return true;
  };
  uint64_t x = 0, y = 0;
  // With size 1000, "bytes=-200" gives 800-999 and "bytes=-5000" gives 0-999. "bytes=-0" and any
  // suffix range on an empty file are unsatisfiable.
  if (a.empty()) {  // the last y bytes
    if (!number(b, y)) return false;
    if (y == 0 || size == 0) {
      unsatisfiable = true;
      return false;
    }
    first = y >= size ? 0 : size - y;
    last = size - 1;
    return true;
  }
  if (!number(a, x)) return false;
  if (b.empty()) {
    // An open end such as "bytes=500-" is clamped to the last byte below.
    y = UINT64_MAX;
  } else {
    if (!number(b, y)) return false;
    // A reversed range such as "bytes=9-3" is ignored, not refused.
    if (y < x) return false;
  }
  // With size 1000, "bytes=1000-" is past the end and gives 416. On an empty file every start is
  // past the end.
  if (x >= size) {
    unsatisfiable = true;
    return false;
  }
  first = x;
  // "bytes=0-4999" on 1000 bytes is served as 0-999.
  last = y >= size ? size - 1 : y;
  return true;
}

}  // namespace

int WebService::SlotIndex(const std::string &number) {
  int n = StrToInt(number);
  // Numbers count from 0 and must be below SlotCount; anything else maps to -1, which callers
  // answer with not found.
  return n >= 0 && n < host.SlotCount() ? n : -1;
}

void WebService::Get(const WebRequest &request, WebResponse &response) {
  const std::string &doc = request.document;
  // The document is set once as the input of re, and each Match below tests a pattern against it.
  TVorliskRegExpr re;
  re.InputString = doc;
  if (doc == "/ws/slots") return Slots(response);
  if (doc == "/ws/status") return Status(response);
  if (doc == "/metrics") return Metrics(response);
  // Here the slot is a single digit, so "/ws/slot/12/name" matches none of the patterns and gets
  // not found. The patterns after this one take any number of digits and are anchored only at the
  // start.
  if (re.Match("^/ws/slot/(\\d)/(name|source|recording|silence|lastmetadata|currenttitle)$")) {
    int slot = SlotIndex(re.Group(1));
    if (slot < 0) return SendNotFound(response);
    WebSlotStatus s = host.SlotStatus(slot);
    const std::string &what = re.Group(2);
    if (what == "name") return SendText(response, s.Name);
    if (what == "source") return SendText(response, s.Source);
    if (what == "recording") return SendText(response, s.Recording ? "1" : "0");
    if (what == "silence") return SendText(response, std::to_string(SecondsSince(s.LastSoundTick)));
    if (what == "lastmetadata") return SendText(response, std::to_string(SecondsSince(s.LastTitleTick)));
    // "currenttitle" is the only choice left in the alternation.
    return SendText(response, s.CurrentTitle);
  }
  if (re.Match("^/ws/slot/(\\d+)/weekcalendarevents")) {
    int slot = SlotIndex(re.Group(1));
    return slot < 0 ? SendNotFound(response) : WeekCalendarEvents(slot, request, response);
  }
  if (re.Match("^/ws/slot/(\\d+)/list/(\\d+)/(\\d+)/(\\d+)")) {
    int slot = SlotIndex(re.Group(1));
    // Year, month and day are not checked here; DayList throws for a date that does not exist.
    int year = StrToInt(re.Group(2)), month = StrToInt(re.Group(3)), day = StrToInt(re.Group(4));
    return slot < 0 ? SendNotFound(response) : DayList(slot, year, month, day, response);
  }
  if (re.Match("^/ws/slot/(\\d+)/getfile/(\\d+)")) {
    int slot = SlotIndex(re.Group(1));
    int id = StrToInt(re.Group(2));
    return slot < 0 ? SendNotFound(response) : GetFile(slot, id, request.range, response);
  }
  if (re.Match("^/ws/slot/(\\d+)/clip(\\.cue)?$")) {
    int slot = SlotIndex(re.Group(1));
    // Group 2 is ".cue" when present, so it picks the cue sheet over the clip.
    return slot < 0 ? SendNotFound(response) : Clip(slot, !re.Group(2).empty(), request, response);
  }
  SendNotFound(response);
}

void WebService::Execute(const WebParams &request_params) {
  std::string command = ParamValue(request_params, "command", true);
  TVorliskRegExpr re;
  // The command names slots from 1: "SLOT 1 START" posts WM_SLOT_START for index 0. The index is
  // not checked against SlotCount here, and the case and spacing must match exactly.
  if (re.Match("^SLOT (\\d+) START$", command))
    host.PostSlotMessage(WM_SLOT_START, StrToInt(re.Group(1)) - 1);
  else if (re.Match("^SLOT (\\d+) STOP$", command))
    host.PostSlotMessage(WM_SLOT_STOP, StrToInt(re.Group(1)) - 1);
}

void WebService::Slots(WebResponse &response) {
  JsonValue list = JsonValue::Array();
  for (int i = 0, n = host.SlotCount(); i < n; i++) {
    WebSlotStatus s = host.SlotStatus(i);
    JsonValue slot = JsonValue::Object();
    slot.Set("Recording", JsonValue::Boolean(s.Recording));
    slot.Set("ID", JsonValue::Integer(i));
    slot.Set("Source", JsonValue::String(s.Source));
    slot.Set("Name", JsonValue::String(s.Name));
    list.Add(std::move(slot));
  }
  SendJson(response, list);
}

void WebService::Status(WebResponse &response) {
  JsonValue list = JsonValue::Array();
  for (int i = 0, n = host.SlotCount(); i < n; i++) {
    WebSlotStatus s = host.SlotStatus(i);
    JsonValue slot = JsonValue::Object();
    slot.Set("ID", JsonValue::Integer(i));
    slot.Set("Name", JsonValue::String(s.Name));
    slot.Set("Source", JsonValue::String(s.Source));
    slot.Set("Recording", JsonValue::Boolean(s.Recording));
    slot.Set("Silence", JsonValue::Integer(static_cast<int64_t>(SecondsSince(s.LastSoundTick))));
    slot.Set("LastMetadata", JsonValue::Integer(static_cast<int64_t>(SecondsSince(s.LastTitleTick))));
    slot.Set("CurrentTitle", JsonValue::String(s.CurrentTitle));
    slot.Set("PeakLeft", JsonValue::Number(s.PeakLeft));
    slot.Set("PeakRight", JsonValue::Number(s.PeakRight));
    // Each slot's fields come from one SlotStatus copy, so they agree with each other even while
    // the recorder runs.
    slot.Set("State", JsonValue::String(SlotStateKey(s.State)));
    slot.Set("InputText", JsonValue::String(s.InputText));
    slot.Set("InputError", JsonValue::Boolean(s.InputError));
    slot.Set("EncoderError", JsonValue::String(s.EncoderError));
    slot.Set("File", JsonValue::String(s.FileName));
    slot.Set("FileElapsed", JsonValue::Integer(static_cast<int64_t>(s.FileElapsed)));
    slot.Set("SilenceDetection", JsonValue::Boolean(s.SilenceDetection));
    slot.Set("SilenceAlarm", JsonValue::Integer(s.SilenceAlarm));
    slot.Set("FramesLost", JsonValue::Integer(static_cast<int64_t>(s.FramesLost)));
    JsonValue alarms = JsonValue::Array();
    // Every alarm whose bit is set in s.Alarms is listed by its key, in the enum's order.
    for (int a = 0; a < SLOT_ALARM_COUNT; a++)
      if (s.Alarms & SlotAlarmBit(static_cast<SlotAlarm>(a)))
        alarms.Add(JsonValue::String(SlotAlarmKey(static_cast<SlotAlarm>(a))));
    slot.Set("Alarms", std::move(alarms));
    list.Add(std::move(slot));
  }
  SendJson(response, list);
}

void WebService::Metrics(WebResponse &response) {
  std::vector<MetricsSlot> slots;
  for (int i = 0, n = host.SlotCount(); i < n; i++)
    slots.push_back({i, host.SlotStatus(i), host.FolderFreeBytes(i)});
  response.content_type = METRICS_CONTENT_TYPE;
  response.text = MetricsText(slots, host.ProgramVersion(), MsClock());
}

void WebService::WeekCalendarEvents(int slot, const WebRequest &request, WebResponse &response) {
  // The status is read once, so CurrentRecordingId and FileSeconds belong to the same snapshot.
  WebSlotStatus s = host.SlotStatus(slot);
  SqliteDb db = host.OpenSlotDatabase(slot);
  SqliteStatement q(db, SELECT_RANGE);
  // A missing start or end parameter is handed on to NormalizeDate as whatever ParamValue returns.
  q.Bind(1, NormalizeDate(ParamValue(request.params, "start", false)));
  q.Bind(2, NormalizeDate(ParamValue(request.params, "end", false)));
  JsonValue events = JsonValue::Array();
  while (q.Step()) {
    int64_t id = q.ColumnInt(0);
    float duration;
    if (q.ColumnIsNull(2)) {
      // A row with no duration is kept only if it is the slot's current recording, whose length so
      // far is FileSeconds; other such rows are left out.
      if (id != s.CurrentRecordingId) continue;
      duration = s.FileSeconds;
    } else {
      duration = static_cast<float>(q.ColumnDouble(2));
    }
    double start = StartTime(q.ColumnText(1));
    JsonValue event = JsonValue::Object();
    // The duration in seconds becomes days: 3600 s adds 0.041666… to start.
    event.Set("end", JsonValue::String(FormatUsTime(start + static_cast<double>(duration) / 86400.0)));
    event.Set("id", JsonValue::Integer(id));
    event.Set("title", JsonValue::String(s.Name));
    event.Set("start", JsonValue::String(FormatUsTime(start)));
    events.Add(std::move(event));
  }
  SendJson(response, events);
}

void WebService::DayList(int slot, int year, int month, int day, WebResponse &response) {
  // Checked before encoding: 2023/2/30 throws.
  if (!IsValidDate(year, month, day)) throw std::runtime_error("Invalid argument to date encode");
  double date = EncodeDateTime(DateTimeParts{year, month, day});
  WebSlotStatus s = host.SlotStatus(slot);
  SqliteDb db = host.OpenSlotDatabase(slot);
  SqliteStatement q(db, SELECT_RANGE);
  q.Bind(1, FormatTimestamp(date));
  q.Bind(2, FormatTimestamp(date + 1));
  JsonValue list = JsonValue::Array();
  while (q.Step()) {
    int64_t id = q.ColumnInt(0);
    // Unlike the week view, a row with no duration that is not the current recording stays in the
    // list, with its Duration left as a default JsonValue.
    JsonValue duration;
    if (!q.ColumnIsNull(2))
      duration = JsonValue::Number(static_cast<float>(q.ColumnDouble(2)));
    else if (id == s.CurrentRecordingId)
      duration = JsonValue::Number(s.FileSeconds);
    JsonValue item = JsonValue::Object();
    item.Set("Duration", std::move(duration));
    item.Set("ID", JsonValue::Integer(id));
    item.Set("Time", JsonValue::String(FormatIsoTime(StartTime(q.ColumnText(1)))));
    list.Add(std::move(item));
  }
  SendJson(response, list);
}

void WebService::GetFile(int slot, int id, const std::string &range, WebResponse &response) {
  std::string file_name;
  std::string folder;
  {
    SqliteDb db = host.OpenSlotDatabase(slot);
    SqliteStatement q(db, "SELECT filename FROM recordings WHERE id=?");
    q.Bind(1, static_cast<int64_t>(id));
    if (!q.Step()) return SendNotFound(response);
    file_name = q.ColumnText(0);
    folder = host.SlotStatus(slot).Folder;
  }
  std::string path = IncludeTrailingDelimiter(folder) + file_name;
  // When the path has no '/', npos + 1 wraps to 0 and the whole path is kept.
  std::string base = path.substr(path.find_last_of('/') + 1);
  // A header value is one line; a double quote would end the quoted name early.
  for (char &c : base)
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == 0x7F) c = '_';
  response.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + base + "\"");

  std::string ext;
  // The extension keeps its dot and is lowered, so "X.MP3" gets "audio/mpeg" from the fixed
  // branches.
  if (size_t dot = base.find_last_of('.'); dot != std::string::npos) ext = base.substr(dot);
  ext = Lower(ext);
  if (ext == ".mp3")
    response.content_type = "audio/mpeg";
  else if (ext == ".ogg")
    response.content_type = "audio/ogg";
  else if (ext == ".wma")
    response.content_type = "audio/x-ms-wma";
  else
    response.content_type = MimeTypeOf(base);

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("Cannot open file \"" + path + "\". " + std::strerror(errno));
  // Wrapped at once, so the descriptor is closed if fstat fails or the check below throws; the
  // length stays 0 until a range is set.
  FileBody file(fd, 0, 0);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    throw std::runtime_error("Cannot open file \"" + path + "\". Not a regular file");
  uint64_t size = static_cast<uint64_t>(st.st_size);

  uint64_t first = 0, last = 0;
  bool unsatisfiable = false;
  // With size 1000 and "bytes=100-199", the reply is 206 with "Content-Range: bytes 100-199/1000"
  // and a 100-byte body.
  if (!range.empty() && ParseRange(range, size, first, last, unsatisfiable)) {
    response.headers.emplace_back("Accept-Ranges", "bytes");
    response.status = 206;
    response.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                       std::to_string(last) + "/" + std::to_string(size));
    file.SetRange(first, last - first + 1);
    response.file = std::move(file);
  } else if (unsatisfiable) {
    response.headers.emplace_back("Accept-Ranges", "bytes");
    response.status = 416;
    response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
  } else {
    // With no Range header, or one that is ignored, the whole file goes out with status 200.
    file.SetRange(0, size);
    response.file = std::move(file);
  }
}
