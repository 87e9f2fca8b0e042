// The settings paths through the request handler: who may read and who may change, the
// same-origin rule for everything a POST changes, and how the program's answers (documents,
// refusals, a busy main thread) reach the client. The program's side is a recording double.
#include <gtest/gtest.h>

#include "FakeHost.h"
#include "TempDir.h"
#include "web/HTTPServer.h"
#include "web/SettingsService.h"

namespace {

// Answers with fixed documents and records what it was asked.
class FakeSettings : public WebSettingsHost {
 public:
  // Each query is recorded in calls, so the tests can check which host methods the handler
  // reached, with what arguments and in what order.
  JsonValue Devices() override {
    calls.push_back("devices");
    JsonValue list = JsonValue::Array();
    list.Add(JsonValue::String("WDM:0"));
    return list;
  }
  // The document holds only ID, so the Editable member the tests look for must be added by the
  // handler according to the caller's account.
  JsonValue SlotSettings(int index) override {
    calls.push_back("settings " + std::to_string(index));
    JsonValue doc = JsonValue::Object();
    doc.Set("ID", JsonValue::Integer(index));
    return doc;
  }
  // A flac request throws a WebStatusError, which the handler answers with that status and the
  // message as the body. A missing mode parameter arrives as an empty string.
  JsonValue Bitrates(int index, const std::string &format, const std::string &mode) override {
    calls.push_back("bitrates " + std::to_string(index) + " " + format + " " + mode);
    if (format == "flac") throw WebStatusError(400, "Unknown format \"flac\".");
    return JsonValue::Object();
  }
  // Returns plain text rather than a JsonValue, and the handler serves it as text/plain unchanged.
  std::string SpaceEstimate(const std::string &bitrate, const std::string &format,
                            const std::string &days) override {
    calls.push_back("estimate " + bitrate + " " + format + " " + days);
    return "days (~481 GB)";
  }
  // Fields are appended in the order the request listed them, and user is empty when an anonymous
  // caller was let through.
  JsonValue ChangeSlotSettings(int index, const WebParams &fields, const std::string &user) override {
    std::string text = "change " + std::to_string(index) + " by " + user + ":";
    for (const auto &[name, value] : fields) text += " " + name + "=" + value;
    calls.push_back(text);
    if (!answer_status) return JsonValue::Object();
    throw WebStatusError(answer_status, "refused for the test");
  }
  std::vector<std::string> calls;
  // Lets a test make the change fail with a chosen status, such as 400 for a refusal or 503 for a
  // busy main thread.
  int answer_status = 0;  // 0: answer; else throw with this status
};

class HostWithSettings : public FakeHost {
 public:
  // A null settings host makes every settings path, read or change, answer 404.
  WebSettingsHost *SettingsHost() noexcept override { return with_settings ? &settings : nullptr; }
  FakeSettings settings;
  bool with_settings = true;
};

struct Who {
  std::string user, password;
};
// The passwords match the hashes SetUp stores in access, so these two authenticate as the
// administrator and the read-only user.
const Who ADMIN{"admin", "adminpw"}, READER{"reader", "readpw"};

class Settings : public testing::Test {
 protected:
  // Two slots make indexes 0 and 1 valid, so slot 2 is the first one that does not exist.
  void SetUp() override {
    for (const char *name : {"Studio", "Stream"}) {
      WebSlotStatus s;
      s.Name = name;
      s.Folder = dir / name;
      host.AddSlot(s);
    }
    access.admin_user = "admin";
    access.admin_hash = PasswordHash("adminpw");
    access.read_only_user = "reader";
    access.read_only_hash = PasswordHash("readpw");
  }
  WebResponse Call(const std::string &method, const std::string &document, const Who *who,
                   WebParams params = {}, const std::string &origin = "", const std::string &referer = "") {
    WebRequest request;
    request.method = method;
    request.document = document;
    request.params = std::move(params);
    request.host = "recorder.example:5252";
    request.origin = origin;
    request.referer = referer;
    if (who) {
      request.auth_exists = true;
      request.user = who->user;
      request.password = who->password;
    }
    WebResponse response;
    // A fresh handler per call reads host and access as they are at that moment, so changing
    // access between calls takes effect on the next call.
    WebHandler(host, access).HTTPServerCommandGet(request, response);
    return response;
  }

  TempDir dir;
  HostWithSettings host;
  WebAccessSettings access;
};

// ForeignOrigin returns an empty string when the request carries no page or comes from this
// server. Otherwise it returns the foreign page's scheme, host and port, without its path. Origin
// is checked before Referer, credentials inside a Referer are ignored, and X-Forwarded-Host
// replaces Host when present.
TEST(ForeignOrigin, OnlyAnotherSitesPageIsForeign) {
  struct Case {
    const char *origin, *referer, *host, *forwarded, *foreign;
  };
  const Case cases[] = {
      {"", "", "recorder:5252", "", ""},  // curl, scripts: no page at all
      {"http://recorder:5252", "", "recorder:5252", "", ""},
      {"http://RECORDER:5252", "", "recorder:5252", "", ""},  // host names ignore case
      {"", "http://recorder:5252/settings.html#slot=1", "recorder:5252", "", ""},
      {"", "http://admin:pw@recorder:5252/settings.html", "recorder:5252", "", ""},
      {"http://evil.example", "http://recorder:5252/", "recorder:5252", "",
       "http://evil.example"},  // Origin first
      {"", "https://evil.example/page", "recorder:5252", "", "https://evil.example"},
      {"http://recorder:5253", "", "recorder:5252", "",
       "http://recorder:5253"},  // another port, another site
      {"http://recorder.evil.example:5252", "", "recorder:5252", "", "http://recorder.evil.example:5252"},
      {"null", "", "recorder:5252", "", "null"},  // a sandboxed or local page
      {"http://[::1]:5252", "", "[::1]:5252", "", ""},
      // Default ports are no part of the comparison.
      {"http://recorder", "", "recorder:80", "", ""},
      {"https://logger.example", "", "logger.example:443", "", ""},
      {"https://logger.example", "", "logger.example", "", ""},
      // Behind a reverse proxy that passes the browser's host on in X-Forwarded-Host.
      {"https://logger.example", "", "127.0.0.1:5252", "logger.example", ""},
      {"https://evil.example", "", "127.0.0.1:5252", "logger.example", "https://evil.example"},
  };
  for (const auto &c : cases) {
    WebRequest r;
    r.origin = c.origin;
    r.referer = c.referer;
    r.host = c.host;
    r.forwarded_host = c.forwarded;
    EXPECT_EQ(ForeignOrigin(r), c.foreign) << c.origin << " | " << c.referer << " | " << c.host;
  }
}

TEST_F(Settings, EveryReaderSeesOnlyTheAdministratorMayChange) {
  for (const Who *who : {&ADMIN, &READER}) {
    // The same read path answers both accounts; only the Editable flag differs, true for admin and
    // false for reader.
    WebResponse r = Call("GET", "/ws/slot/1/settings", who);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_NE(r.text.find(std::string("\"Editable\": ") + (who == &ADMIN ? "true" : "false")),
              std::string::npos)
        << r.text;
  }
  // An array of one string puts the element on its own line at one space of indentation.
  EXPECT_EQ(Call("GET", "/ws/devices", &READER).text, "[\r\n \"WDM:0\"]");
  WebResponse estimate =
      Call("GET", "/ws/spaceestimate", &READER, {{"bitrate", "128"}, {"format", "mp3"}, {"days", "365"}});
  EXPECT_EQ(estimate.content_type, "text/plain");
  EXPECT_EQ(estimate.text, "days (~481 GB)");
  EXPECT_EQ(Call("GET", "/ws/slot/0/bitrates", &READER, {{"format", "wma"}, {"mode", "mono"}}).status, 200);
  WebResponse bad = Call("GET", "/ws/slot/0/bitrates", &ADMIN, {{"format", "flac"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.text, "Unknown format \"flac\".");
  // Each call reached the host once, in order. The flac call reached it too, before its refusal,
  // with an empty mode.
  EXPECT_EQ(host.settings.calls,
            (std::vector<std::string>{"settings 1", "settings 1", "devices", "estimate 128 mp3 365",
                                      "bitrates 0 wma mono", "bitrates 0 flac "}));

  // No such slot, a path of another shape, or a program without settings: not found.
  for (const char *doc : {"/ws/slot/2/settings", "/ws/slot/99999999999/settings", "/ws/slot/0/settings/",
                          "/ws/slot/x/settings", "/ws/slot/2/bitrates"})
    EXPECT_EQ(Call("GET", doc, &ADMIN).status, 404) << doc;
  // Without a settings host even the administrator gets 404, for GET and POST alike.
  host.with_settings = false;
  EXPECT_EQ(Call("GET", "/ws/devices", &ADMIN).status, 404);
  EXPECT_EQ(Call("POST", "/ws/slot/0/settings", &ADMIN, {{"Name", "x"}}).status, 404);
  // Without any access, nothing at all.
  EXPECT_EQ(Call("GET", "/ws/slot/0/settings", nullptr).realm, "Vorlisk Tessaret");
}

TEST_F(Settings, ChangesComeOnlyFromTheAdministratorOnThisServersPage) {
  const WebParams fields{{"Name", "Morning"}, {"Bitrate", "192"}};
  WebResponse read_only =
      Call("POST", "/ws/slot/0/settings", &READER, fields, "http://recorder.example:5252");
  // The read-only account is refused before the host is asked, even from this server's own page.
  EXPECT_EQ(read_only.status, 403);
  EXPECT_EQ(read_only.content_type, "text/plain");
  EXPECT_EQ(read_only.text, "Only the administrator may change settings; this account may only read them.");
  for (const auto &[origin, referer] : std::vector<std::pair<std::string, std::string>>{
           {"http://evil.example", ""}, {"", "http://evil.example/form.html"}, {"null", ""}}) {
    // Admin credentials do not help a POST from a foreign Origin, a foreign Referer or the null
    // origin.
    WebResponse cross = Call("POST", "/ws/slot/0/settings", &ADMIN, fields, origin, referer);
    EXPECT_EQ(cross.status, 403) << origin << referer;
    EXPECT_TRUE(cross.text.starts_with("Cross-site request refused: it came from a page of ")) << cross.text;
  }
  // None of the refused POSTs reached ChangeSlotSettings.
  EXPECT_TRUE(host.settings.calls.empty());

  EXPECT_EQ(Call("POST", "/ws/slot/1/settings", &ADMIN, fields, "http://recorder.example:5252").status, 200);
  // A POST with neither Origin nor Referer, as curl sends it, is allowed.
  EXPECT_EQ(Call("POST", "/ws/slot/0/settings", &ADMIN, {{"CueSheet", "on"}}).status, 200);  // no page: curl
  EXPECT_EQ(Call("POST", "/ws/slot/2/settings", &ADMIN, fields).status, 404);
  // With anonymous access at Admin level, a caller without credentials may change settings, and
  // the host sees an empty user name.
  access.anonymous_access = TWebAccess::Admin;
  EXPECT_EQ(Call("POST", "/ws/slot/0/settings", nullptr, {{"Mode", "mono"}}).status, 200);
  EXPECT_EQ(host.settings.calls,
            (std::vector<std::string>{"change 1 by admin: Name=Morning Bitrate=192",
                                      "change 0 by admin: CueSheet=on", "change 0 by : Mode=mono"}));

  // The program's refusals and a busy main thread reach the client as plain text.
  for (int status : {400, 503}) {
    host.settings.answer_status = status;
    // A WebStatusError from ChangeSlotSettings passes through with its own status, and its message
    // becomes the plain-text body.
    WebResponse r = Call("POST", "/ws/slot/0/settings", &ADMIN, fields);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.content_type, "text/plain");
    EXPECT_EQ(r.text, "refused for the test");
  }
}

// A command from another site's page changes nothing, and is answered as every command is.
TEST_F(Settings, CommandsFromAnotherSitesPageHaveNoEffect) {
  const WebParams start{{"command", "SLOT 1 START"}};
  // A cross-site command still gets status 200 and an empty body, but nothing is posted to the
  // host.
  WebResponse cross = Call("POST", "/execute", &ADMIN, start, "http://evil.example");
  EXPECT_EQ(cross.status, 200);
  EXPECT_EQ(cross.text, "");
  EXPECT_TRUE(host.Posted().empty());
  Call("POST", "/execute", &ADMIN, start, "http://recorder.example:5252");
  Call("POST", "/execute", &ADMIN, start);
  // Only the same-origin command and the one with no page were posted.
  EXPECT_EQ(host.Posted().size(), 2u);
}

}  // namespace
