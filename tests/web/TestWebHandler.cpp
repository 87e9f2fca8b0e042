// The request handler called directly, without a socket: access rules, routing, the status
// paths, commands, calendar, day list and downloads on a real index database.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "FakeHost.h"
#include "Promtool.h"
#include "TempDir.h"
#include "base/DateTime.h"
#include "base/MsClock.h"
#include "web/HTTPServer.h"
#include "web/WebFiles.h"

namespace {

// The stored hashes come from the same PasswordHash the handler checks against, so the passwords
// "adminpw" and "readpw" authenticate.
const std::string ADMIN_HASH = PasswordHash("adminpw");
const std::string READER_HASH = PasswordHash("readpw");

// Call copies these into the request's authentication fields only when a pointer is given. A null
// pointer means an anonymous request.
struct Credentials {
  std::string user, password;
};

// Every test gets a fresh temporary folder, a fake host with two slots and access settings. Call
// builds a new handler each time, so changes to host or access between calls apply to the next
// call.
class Handler : public testing::Test {
 protected:
  void SetUp() override {
    // The first slot is recording, with sound right now and its title changed 5500 ms ago. The
    // status paths report these ages in whole seconds: silence 0 and lastmetadata 5.
    WebSlotStatus studio;
    studio.Name = "Studio";
    studio.Source = "Line 1";
    studio.Recording = true;
    studio.LastSoundTick = MsClock();
    studio.LastTitleTick = MsClock() - 5500;
    studio.CurrentTitle = "News/Weather";
    // Each slot's folder lies inside the temporary folder, which is where the download tests write
    // their files.
    studio.Folder = dir / "studio";
    host.AddSlot(studio);
    WebSlotStatus idle;
    idle.Name = "Slot 2";
    idle.Folder = dir / "slot2";
    // 125000 ms since the last sound, reported as silence 125 for slot 1.
    idle.LastSoundTick = MsClock() - 125000;
    host.AddSlot(idle);
    access.admin_user = "admin";
    access.admin_hash = ADMIN_HASH;
    access.read_only_user = "reader";
    access.read_only_hash = READER_HASH;
    // By default anonymous clients may read but not command, so Get without credentials reaches
    // every read path.
    access.anonymous_access = TWebAccess::ReadOnly;
  }

  // Fills a request from the arguments and runs one handler on it. The authentication fields are
  // set only when credentials are passed.
  WebResponse Call(const std::string &method, const std::string &document, const Credentials *who = nullptr,
                   WebParams params = {}, const std::string &body = "", const std::string &range = "") {
    WebRequest request;
    request.method = method;
    request.document = document;
    request.params = std::move(params);
    request.body = body;
    request.range = range;
    if (who) {
      request.auth_exists = true;
      request.user = who->user;
      request.password = who->password;
    }
    WebResponse response;
    // A new handler on each call picks up the current host and access settings.
    WebHandler(host, access).HTTPServerCommandGet(request, response);
    return response;
  }

  WebResponse Get(const std::string &document, WebParams params = {}, const std::string &range = "") {
    return Call("GET", document, nullptr, std::move(params), "", range);
  }

  static std::string Header(const WebResponse &r, const std::string &name) {
    for (const auto &[n, v] : r.headers)
      if (n == name) return v;
    return "<none>";
  }

  // The download body is a region of an open file, not text. pread reads exactly Length bytes from
  // Offset without moving the descriptor's position, and a short read fails the test.
  static std::string FileText(const WebResponse &r) {
    std::string data(r.file.Length(), '\0');
    EXPECT_EQ(pread(r.file.Fd(), data.data(), data.size(), static_cast<off_t>(r.file.Offset())),
              static_cast<ssize_t>(data.size()));
    return data;
  }

  TempDir dir;
  FakeHost host;
  WebAccessSettings access;
};

TEST_F(Handler, AccessLevels) {
  const Credentials admin{"admin", "adminpw"}, reader{"reader", "readpw"}, wrong{"admin", "nope"},
      upper{"ADMIN", "adminpw"}, empty{"", ""};
  struct Case {
    TWebAccess anonymous;
    const Credentials *who;
    bool may_read, may_command;
  };
  // Each row gives the anonymous level, the credentials sent and whether reading and commanding
  // are allowed. Bad credentials are refused even when anonymous access would be Admin, so there
  // is no fallback to anonymous. User names are matched with case, and empty credentials never
  // pass.
  const Case cases[] = {
      {TWebAccess::ReadOnly, nullptr, true, false}, {TWebAccess::Admin, nullptr, true, true},
      {TWebAccess::None, nullptr, false, false},    {TWebAccess::None, &admin, true, true},
      {TWebAccess::None, &reader, true, false},     {TWebAccess::Admin, &wrong, false, false},
      {TWebAccess::None, &upper, false, false},     {TWebAccess::Admin, &empty, false, false},
  };
  for (const Case &c : cases) {
    // Labels failures with the anonymous level as a number and the user name.
    SCOPED_TRACE(testing::Message() << int(c.anonymous) << " " << (c.who ? c.who->user : "(anonymous)"));
    access.anonymous_access = c.anonymous;
    // "/nothing" is included, so access is checked before routing and an unknown path still asks
    // for credentials.
    for (const char *doc : {"/", "/index.html", "/ws/slots", "/ws/status", "/metrics", "/nothing"}) {
      WebResponse r = Call("GET", doc, c.who);
      // An empty realm means the request was served. A set realm means the handler asked for
      // credentials.
      EXPECT_EQ(r.realm, c.may_read ? "" : "Vorlisk Tessaret") << doc;
    }
    size_t before = host.Posted().size();
    // The reply is 200 with no body whether or not the command is allowed. Only the count of
    // posted messages shows whether it ran.
    WebResponse r = Call("POST", "/execute", c.who, {{"command", "SLOT 1 STOP"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(host.Posted().size(), before + (c.may_command ? 1 : 0));
  }
}

TEST_F(Handler, EmptyStoredHashLetsNoPasswordIn) {
  access.anonymous_access = TWebAccess::None;
  // With an empty stored hash no password matches, not even an empty one.
  access.admin_hash = "";
  for (const char *password : {"", "adminpw"}) {
    Credentials who{"admin", password};
    EXPECT_EQ(Call("GET", "/ws/slots", &who).realm, "Vorlisk Tessaret");
  }
}

TEST_F(Handler, RedirectStaticFilesAndNotFound) {
  // The root answers with a redirect and no body.
  WebResponse r = Get("/");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(Header(r, "Location"), "/index.html");
  EXPECT_EQ(r.text, "");

  WebResponse page = Get("/index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html");
  EXPECT_NE(page.text.find("<!DOCTYPE html>"), std::string::npos);
  // Static file lookup ignores case, unlike the /ws and /metrics paths checked below.
  EXPECT_EQ(Get("/INDEX.HTML").text, page.text);
  EXPECT_EQ(Get("/css/styles.css").content_type, "text/css");
  EXPECT_EQ(Get("/js/status.js").content_type, "text/javascript");
  // The status page loads its script from the path served above.
  EXPECT_NE(Get("/status.html").text.find("/js/status.js"), std::string::npos);

  // A whole match ends at the end of the document, also when a line feed follows.
  for (const char *doc :
       {"/WS/SLOTS", "/index.htm", "/ws/", "/ws/slot/0/name/", "/ws/slot/10/name", "/execute",
        "/ws/slot/0/NAME", "/ws/slot//name", "/ws/slot/0/name\n", "/ws/slot/0/recording\r\n"}) {
    // Every unmatched path gets the same reply: 404, "not found", text/html. The list covers
    // trailing slashes, trailing CR or LF, a wrong-case segment, an empty or out-of-range slot
    // number, and /execute without POST.
    WebResponse nf = Get(doc);
    EXPECT_EQ(nf.status, 404) << doc;
    EXPECT_EQ(nf.text, "not found") << doc;
    EXPECT_EQ(nf.content_type, "text/html") << doc;
  }
  // HEAD and POST elsewhere: 200 without body.
  EXPECT_EQ(Call("HEAD", "/index.html").text, "");
  // A POST to any path but /execute is answered 200 without a body, and its form data is ignored.
  WebResponse post = Call("POST", "/ws/slots", nullptr, {}, "x=1");
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.text, "");
}

TEST_F(Handler, EveryWebFileListEntryIsEmbedded) {
  for (const char *doc : {"/index.html", "/status.html", "/css/styles.css", "/js/common.js",
                          "/js/calendar.js", "/js/status.js", "/favicon.svg"}) {
    // WebFileList maps each served path to a resource name. A listed path whose name FindEmbedded
    // cannot find fails here.
    std::string name = WebFileList.Value(doc);
    EXPECT_FALSE(name.empty()) << doc;
    EXPECT_NE(FindEmbedded(name), nullptr) << doc;
  }
}

TEST_F(Handler, SlotListAndStatusPaths) {
  // JSON uses CRLF line breaks and one-space indents, and members appear in the order shown. ID is
  // the zero-based slot index, while commands take one-based numbers.
  WebResponse list = Get("/ws/slots");
  EXPECT_EQ(list.content_type, "application/json");
  EXPECT_EQ(
      list.text,
      "[\r\n {\r\n  \"Recording\": true,\r\n  \"ID\": 0,\r\n  \"Source\": \"Line 1\",\r\n  \"Name\": "
      "\"Studio\"\r\n },{\r\n  \"Recording\": false,\r\n  \"ID\": 1,\r\n  \"Source\": \"\",\r\n  \"Name\": "
      "\"Slot 2\"\r\n }]");

  // recording is "1" or "0". silence and lastmetadata are seconds since the fixture's ticks.
  const std::pair<const char *, const char *> texts[] = {
      {"/ws/slot/0/name", "Studio"},    {"/ws/slot/0/source", "Line 1"},
      {"/ws/slot/0/recording", "1"},    {"/ws/slot/1/recording", "0"},
      {"/ws/slot/0/silence", "0"},      {"/ws/slot/1/silence", "125"},
      {"/ws/slot/0/lastmetadata", "5"}, {"/ws/slot/0/currenttitle", "News/Weather"},
      {"/ws/slot/1/currenttitle", ""},  {"/ws/slot/1/source", ""},
  };
  for (const auto &[doc, text] : texts) {
    WebResponse r = Get(doc);
    EXPECT_EQ(r.status, 200) << doc;
    EXPECT_EQ(r.content_type, "text/plain") << doc;
    EXPECT_EQ(r.text, text) << doc;
  }
  // A slot number not below the slot count is not found, on every path.
  for (const char *doc : {"/ws/slot/2/name", "/ws/slot/5/silence", "/ws/slot/2/weekcalendarevents",
                          "/ws/slot/2/list/2010/5/3", "/ws/slot/7/getfile/1"})
    EXPECT_EQ(Get(doc).status, 404) << doc;
}

TEST_F(Handler, StatusDocumentHasEverySlot) {
  // Adds ten slots, for twelve in all, so IDs reach 11.
  for (int i = 2; i < 12; i++) {
    WebSlotStatus s;
    s.Name = "Slot " + std::to_string(i + 1);
    s.LastSoundTick = s.LastTitleTick = MsClock();
    host.AddSlot(s);
  }
  WebSlotStatus studio = host.SlotStatus(0);
  studio.PeakLeft = 0.5f;
  studio.PeakRight = 0.25f;
  host.SetSlot(0, studio);
  WebResponse r = Get("/ws/status");
  EXPECT_EQ(r.content_type, "application/json");
  // The status document lists two-digit IDs even though only single-digit slot numbers were shown
  // on paths.
  EXPECT_NE(r.text.find("\"ID\": 11"), std::string::npos);  // beyond the single-digit paths
  EXPECT_NE(r.text.find("\"Name\": \"Slot 12\""), std::string::npos);
  // Slashes in JSON strings are written as "\/".
  EXPECT_NE(r.text.find("\"CurrentTitle\": \"News\\/Weather\""), std::string::npos);
  // Peaks print in their shortest form, 0.5 and 0.25.
  EXPECT_NE(r.text.find("\"PeakLeft\": 0.5"), std::string::npos);
  EXPECT_NE(r.text.find("\"PeakRight\": 0.25"), std::string::npos);
  EXPECT_NE(r.text.find("\"Silence\": 125"), std::string::npos);
  EXPECT_NE(r.text.find("\"LastMetadata\": 5"), std::string::npos);
  EXPECT_NE(r.text.find("\"Recording\": true"), std::string::npos);
}

TEST_F(Handler, StatusAndMetricsTellEachSlotsState) {
  WebSlotStatus studio = host.SlotStatus(0);
  studio.State = SlotState::Silent;
  studio.InputText = "Line 1";
  studio.FileName = "2010/05/03/2010-05-03-14-00-00.mp3";
  studio.FileElapsed = 754;
  studio.SilenceDetection = true;
  studio.SilenceAlarm = 30;
  // Each set alarm bit becomes a name in the slot's "Alarms" array, in the order silence then
  // encoder. Slot 1 sets none and gets an empty array.
  studio.Alarms = SlotAlarmBit(SlotAlarm::Silence) | SlotAlarmBit(SlotAlarm::Encoder);
  host.SetSlot(0, studio);
  WebSlotStatus idle = host.SlotStatus(1);
  idle.State = SlotState::EncoderError;
  idle.InputText = "Connecting...";
  idle.InputError = true;
  idle.EncoderError = "cannot start \"lame\"";
  idle.FramesLost = 7;
  host.SetSlot(1, idle);
  // Free space is reported per slot folder and appears in the metrics.
  host.SetFreeBytes(0, 1234);

  // One document holds both slots. The checks cover escaped slashes and quotes and the state names
  // "silent" and "encoder-error".
  std::string status = Get("/ws/status").text;
  for (const char *member :
       {"\"State\": \"silent\"", "\"InputText\": \"Line 1\"", "\"InputError\": false",
        "\"File\": \"2010\\/05\\/03\\/2010-05-03-14-00-00.mp3\"", "\"FileElapsed\": 754",
        "\"SilenceDetection\": true", "\"SilenceAlarm\": 30", "\"Alarms\": [\r\n   \"silence\",\"encoder\"]",
        "\"State\": \"encoder-error\"", "\"InputText\": \"Connecting...\"", "\"InputError\": true",
        "\"EncoderError\": \"cannot start \\\"lame\\\"\"", "\"FramesLost\": 7", "\"Alarms\": []"})
    EXPECT_NE(status.find(member), std::string::npos) << member << "\n" << status;

  WebResponse metrics = Get("/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.content_type, "text/plain; version=0.0.4; charset=utf-8");
  // PromtoolProblems returns an empty string when the text passes the exposition-format check.
  EXPECT_EQ(PromtoolProblems(metrics.text), "") << metrics.text;
  // Every slot series carries the zero-based slot index and the slot name as labels. State and
  // alarm are further labels with the value 1.
  for (const char *line : {"tessaret_build_info{version=\"1.2.3.4\"} 1\n",
                           "tessaret_slot_state{slot=\"0\",name=\"Studio\",state=\"silent\"} 1\n",
                           "tessaret_slot_state{slot=\"1\",name=\"Slot 2\",state=\"encoder-error\"} 1\n",
                           "tessaret_slot_alarm{slot=\"0\",name=\"Studio\",alarm=\"encoder\"} 1\n",
                           "tessaret_slot_frames_lost_total{slot=\"1\",name=\"Slot 2\"} 7\n",
                           "tessaret_slot_folder_free_bytes{slot=\"0\",name=\"Studio\"} 1234\n"})
    EXPECT_NE(metrics.text.find(line), std::string::npos) << line << metrics.text;
  // A trailing slash does not match /metrics.
  EXPECT_EQ(Get("/metrics/").status, 404);
  // A read-only account scrapes it; a wrong password does not.
  const Credentials reader{"reader", "readpw"}, wrong{"reader", "nope"};
  // With anonymous access off, a read-only account is enough for metrics, while wrong or missing
  // credentials get a challenge.
  access.anonymous_access = TWebAccess::None;
  EXPECT_EQ(Call("GET", "/metrics", &reader).text, metrics.text);
  EXPECT_EQ(Call("GET", "/metrics", &wrong).realm, "Vorlisk Tessaret");
  EXPECT_EQ(Call("GET", "/metrics", nullptr).realm, "Vorlisk Tessaret");
}

TEST_F(Handler, Commands) {
  // Anonymous clients are Admin here, so commands run without credentials.
  access.anonymous_access = TWebAccess::Admin;
  struct Case {
    WebParams params;
    std::string body;
    std::vector<std::pair<unsigned, int>> posted;
  };
  // "SLOT n START|STOP" posts the matching message with n-1: slot 0 gives -1 and slot 99 gives 98,
  // with no range check. The parameter name matches without case ("COMMAND"), but the command text
  // must match exactly. Lower case, doubled or trailing spaces, an unknown verb and a trailing
  // line feed post nothing.
  const Case cases[] = {
      {{{"command", "SLOT 2 START"}}, "", {{WM_SLOT_START, 1}}},
      {{{"COMMAND", "SLOT 1 STOP"}}, "", {{WM_SLOT_STOP, 0}}},
      {{{"command", "SLOT 0 STOP"}}, "", {{WM_SLOT_STOP, -1}}},
      {{{"command", "SLOT 99 STOP"}}, "", {{WM_SLOT_STOP, 98}}},
      {{{"command", "slot 2 start"}}, "", {}},
      {{{"command", "SLOT 2 START "}}, "", {}},
      {{{"command", "SLOT  2 START"}}, "", {}},
      {{{"command", "SLOT 2 PAUSE"}}, "", {}},
      {{{"command", "SLOT 1 STOP\n"}}, "", {}},
      {{}, "command=SLOT+1+STOP%0A", {}},
      {{{"other", "SLOT 2 START"}}, "", {}},
      // A body the server did not parse (another content type) is split by the handler.
      {{}, "command=SLOT+2+STOP", {{WM_SLOT_STOP, 1}}},
      {{}, "x=1&command=SLOT%201%20START", {{WM_SLOT_START, 0}}},
  };
  for (const Case &c : cases) {
    size_t before = host.Posted().size();
    WebResponse r = Call("POST", "/execute", nullptr, c.params, c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.text, "");
    auto posted = host.Posted();
    // Compares only the messages posted during this call.
    EXPECT_EQ(std::vector(posted.begin() + static_cast<long>(before), posted.end()), c.posted) << c.body;
  }
  // A slot number too large for an int answers 501 with the integer error message as the body.
  WebResponse big = Call("POST", "/execute", nullptr, {{"command", "SLOT 99999999999999999999 START"}});
  EXPECT_EQ(big.status, 501);
  EXPECT_EQ(big.text, "'99999999999999999999' is not a valid integer value");
}

// Adds six recordings to slot 0 and marks one of them as the slot's file in progress.
class Recordings : public Handler {
 protected:
  void SetUp() override {
    Handler::SetUp();
    id_a = host.AddRecording(0, "2010-05-03 14:00:00", 3600, "2010/05/03/2010-05-03-14-00-00.mp3");
    // The duration 3599.9 shows as end 15:59:59 in the calendar and as 3599.89990234375 in the day
    // list.
    id_b = host.AddRecording(0, "2010-05-03 15:00:00", 3599.9, "2010/05/03/2010-05-03-15-00-00.mp3");
    // A duration of -1 means no known length. This row is not the current file, so the calendar
    // leaves it out and the day list gives null.
    id_lost = host.AddRecording(0, "2010-05-03 16:00:00", -1, "2010/05/03/2010-05-03-16-00-00.mp3");
    // Also duration -1, but it is the slot's current recording, so its length comes from
    // FileSeconds. Its upper-case extension still maps to a content type.
    id_current = host.AddRecording(0, "2010-05-09 23:30:00", -1, "2010/05/09/2010-05-09-23-30-00.OGG");
    id_mp2 = host.AddRecording(0, "2010-05-10 00:00:00", 60, "2010/05/10/2010-05-10-00-00-00.mp2");
    // One second before the week starts: it shows only when no start is given.
    host.AddRecording(0, "2010-05-02 23:59:59", 1, "2010/05/02/2010-05-02-23-59-59.mp3");
    WebSlotStatus s = host.SlotStatus(0);
    s.CurrentRecordingId = static_cast<int>(id_current);
    // 23:30:00 plus 1800.25 s is 00:00:00.25 on the next day, shown as 05/10/2010 00:00:00.
    s.FileSeconds = 1800.25f;
    host.SetSlot(0, s);
  }
  int64_t id_a = 0, id_b = 0, id_lost = 0, id_current = 0, id_mp2 = 0;
};

TEST_F(Recordings, WeekCalendarEvents) {
  WebResponse r = Get("/ws/slot/0/weekcalendarevents", {{"start", "2010-5-3"}, {"end", "2010-5-10"}});
  EXPECT_EQ(r.content_type, "application/json");
  // Builds one event in the handler's layout. The title is the slot name, not the file.
  auto event = [](int64_t id, const char *start, const char *end) {
    return std::string("{\r\n  \"end\": \"") + end + "\",\r\n  \"id\": " + std::to_string(id) +
           ",\r\n  \"title\": \"Studio\",\r\n  \"start\": \"" + start + "\"\r\n }";
  };
  // The row without duration that is not the current file is left out; the current one runs
  // past midnight with its length so far.
  EXPECT_EQ(r.text, "[\r\n " + event(id_a, "05\\/03\\/2010 14:00:00", "05\\/03\\/2010 15:00:00") + "," +
                        event(id_b, "05\\/03\\/2010 15:00:00", "05\\/03\\/2010 15:59:59") + "," +
                        event(id_current, "05\\/09\\/2010 23:30:00", "05\\/10\\/2010 00:00:00") + "]");
  // Trailing text on the path, and start/end given with a time.
  WebResponse same = Get("/ws/slot/0/weekcalendarevents/anything",
                         {{"start", "2010-05-03T00:00"}, {"end", "2010-05-10T00:00"}});
  // Text after the path name is ignored here, and a time on start or end is dropped before
  // comparing.
  EXPECT_EQ(same.text, r.text);
  // Without end nothing is before it; without start everything is after it.
  EXPECT_EQ(Get("/ws/slot/0/weekcalendarevents", {{"start", "2010-5-3"}}).text, "[]");
  // Without start, even the row before the week is included.
  EXPECT_NE(Get("/ws/slot/0/weekcalendarevents", {{"end", "2010-5-3"}}).text.find("05\\/02\\/2010 23:59:59"),
            std::string::npos);
  // Slot 1 has no recordings, so an empty array.
  EXPECT_EQ(Get("/ws/slot/1/weekcalendarevents", {{"start", "2010-5-3"}, {"end", "2010-5-10"}}).text, "[]");
}

TEST_F(Recordings, DayList) {
  // Only rows starting on that day are listed, each with Duration (a number or null), ID and Time
  // in ISO form.
  WebResponse r = Get("/ws/slot/0/list/2010/5/3");
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.text,
            "[\r\n {\r\n  \"Duration\": 3600,\r\n  \"ID\": " + std::to_string(id_a) +
                ",\r\n  \"Time\": \"2010-05-03T14:00:00\"\r\n },{\r\n  \"Duration\": 3599.89990234375,\r\n  "
                "\"ID\": " +
                std::to_string(id_b) +
                ",\r\n  \"Time\": \"2010-05-03T15:00:00\"\r\n },{\r\n  \"Duration\": null,\r\n  \"ID\": " +
                std::to_string(id_lost) + ",\r\n  \"Time\": \"2010-05-03T16:00:00\"\r\n }]");
  // The current recording's Duration is FileSeconds, 1800.25.
  EXPECT_NE(Get("/ws/slot/0/list/2010/05/09").text.find("\"Duration\": 1800.25,"), std::string::npos);
  EXPECT_EQ(Get("/ws/slot/0/list/2011/5/3").text, "[]");
  // Extra path text after the day is ignored. The midnight row belongs to the 10th.
  EXPECT_NE(Get("/ws/slot/0/list/2010/5/10/extra").text.find("\"Time\": \"2010-05-10T00:00:00\""),
            std::string::npos);
  // Dates outside the years 1 to 9999 do not exist either; none of them may overflow.
  for (const char *bad : {"/ws/slot/0/list/2010/2/30", "/ws/slot/0/list/2010/13/1",
                          "/ws/slot/0/list/2010/0/1", "/ws/slot/0/list/0/5/3", "/ws/slot/0/list/10000/1/1",
                          "/ws/slot/0/list/2147483647/1/1", "/ws/slot/0/list/2147483647/12/31"}) {
    // Impossible or out-of-range dates answer 501 with the same non-empty message as reason and
    // body. Year 2147483647 must not overflow on the way to the next day.
    WebResponse e = Get(bad);
    EXPECT_EQ(e.status, 501) << bad;
    EXPECT_EQ(e.reason, e.text) << bad;
    EXPECT_FALSE(e.text.empty()) << bad;
  }
  // A day number too large for an int is also 501.
  EXPECT_EQ(Get("/ws/slot/0/list/2010/5/99999999999").status, 501);
  // The first and the last day that exist.
  EXPECT_EQ(Get("/ws/slot/0/list/1/1/1").text, "[]");
  EXPECT_EQ(Get("/ws/slot/0/list/9999/12/31").text, "[]");
}

TEST_F(Recordings, Downloads) {
  std::string folder = dir / "studio";
  std::filesystem::create_directories(folder + "/2010/05/03");
  std::filesystem::create_directories(folder + "/2010/05/09");
  std::filesystem::create_directories(folder + "/2010/05/10");
  WriteFileText(folder + "/2010/05/03/2010-05-03-14-00-00.mp3", "0123456789");
  WriteFileText(folder + "/2010/05/09/2010-05-09-23-30-00.OGG", "ogg");
  WriteFileText(folder + "/2010/05/10/2010-05-10-00-00-00.mp2", "mp2");

  // The id may be followed by an extension. The file name in Content-Disposition is the file's
  // base name, and a plain 200 sends no Accept-Ranges.
  WebResponse r = Get("/ws/slot/0/getfile/" + std::to_string(id_a) + ".mp3");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "audio/mpeg");
  EXPECT_EQ(Header(r, "Content-Disposition"), "attachment; filename=\"2010-05-03-14-00-00.mp3\"");
  EXPECT_EQ(Header(r, "Accept-Ranges"), "<none>");
  EXPECT_EQ(FileText(r), "0123456789");
  // The content type comes from the extension, whatever its case. Here .OGG gives audio/ogg.
  EXPECT_EQ(Get("/ws/slot/0/getfile/" + std::to_string(id_current)).content_type, "audio/ogg");
  EXPECT_EQ(Get("/ws/slot/0/getfile/" + std::to_string(id_mp2)).content_type,
            "audio/mpeg");  // .mp2 from the MIME table

  // An id with no row answers the general 404 reply.
  WebResponse unknown = Get("/ws/slot/0/getfile/999");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.text, "not found");
  EXPECT_EQ(unknown.content_type, "text/html");

  // A missing file: the error reply keeps what was set before the failure.
  WebResponse missing = Get("/ws/slot/0/getfile/" + std::to_string(id_b));
  EXPECT_EQ(missing.status, 501);
  EXPECT_EQ(missing.content_type, "audio/mpeg");
  EXPECT_EQ(Header(missing, "Content-Disposition"), "attachment; filename=\"2010-05-03-15-00-00.mp3\"");
  EXPECT_NE(missing.text.find("No such file or directory"), std::string::npos);
  EXPECT_FALSE(missing.file.IsOpen());
}

TEST_F(Recordings, ByteRanges) {
  std::string folder = dir / "studio/2010/05/03";
  std::filesystem::create_directories(folder);
  WriteFileText(folder + "/2010-05-03-14-00-00.mp3", "0123456789");
  const std::string doc = "/ws/slot/0/getfile/" + std::to_string(id_a);
  struct Case {
    const char *range;
    int status;
    const char *content_range;
    const char *body;
  };
  const Case cases[] = {
      {"bytes=2-5", 206, "bytes 2-5/10", "2345"},
      {"bytes=7-", 206, "bytes 7-9/10", "789"},
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"bytes=0-99", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=-20", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=10-", 416, "bytes */10", ""},
      {"bytes=-0", 416, "bytes */10", ""},
      // Headers to ignore: the whole file as without a range.
      {"bytes=5-2", 200, "<none>", "0123456789"},
      {"bytes=0-1,4-5", 200, "<none>", "0123456789"},
      {"items=0-1", 200, "<none>", "0123456789"},
      {"bytes=x-1", 200, "<none>", "0123456789"},
  };
  for (const Case &c : cases) {
    WebResponse r = Get(doc, {}, c.range);
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(Header(r, "Content-Range"), c.content_range) << c.range;
    // Accept-Ranges appears on 206 and 416 replies only.
    EXPECT_EQ(Header(r, "Accept-Ranges"), c.status == 200 ? "<none>" : "bytes") << c.range;
    // A 416 opens no file, so the body is empty.
    EXPECT_EQ(r.file.IsOpen() ? FileText(r) : std::string(), c.body) << c.range;
  }
}

TEST_F(Recordings, DatabaseThatCannotOpenGivesErrorReply) {
  WebSlotStatus s = host.SlotStatus(1);
  WriteFileText(dir / "blocker", "a file where a folder should be");
  // The slot folder path runs through a regular file, so nothing can be created there. The day
  // list must answer 501 with a message instead.
  s.Folder = dir / "blocker/sub";
  host.SetSlot(1, s);
  WebResponse r = Get("/ws/slot/1/list/2010/5/3");
  EXPECT_EQ(r.status, 501);
  EXPECT_FALSE(r.text.empty());
}

}  // namespace
