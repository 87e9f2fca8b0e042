/*
 * Serves the /ws settings paths for one access level, handing the work to the program's
 * WebSettingsHost. Get recognises the device list and the space estimate by exact name, and a
 * slot's settings and bit-rate paths by regular expression. Post checks the level, the request's
 * origin and the slot before storing a change. SETTINGS_PATH is shared by Get, IsPostPath and
 * Post, so the settings path reads the same for GET and POST.
 */
#include "web/SettingsService.h"

#include "base/TVorliskRegExpr.h"
#include "web/HTTPServer.h"
#include "web/WebFormat.h"

namespace {

constexpr const char *SETTINGS_PATH = "^/ws/slot/(\\d+)/settings$";

void SendStatus(WebResponse &response, int status, const std::string &text) {
  response.status = status;
  SendText(response, text);
}

}  // namespace

int SettingsService::SlotIndex(const std::string &number) const {
  // More digits than any slot count has are no slot either (rather than a conversion error).
  if (number.size() > 6) return -1;
  // Group(1) holds digits only, so StrToInt sees at most six digits. With 4 slots, "3" gives 3 and
  // "4" gives -1.
  int n = StrToInt(number);
  return n >= 0 && n < host.SlotCount() ? n : -1;
}

bool SettingsService::Get(const WebRequest &request, WebResponse &response) {
  const std::string &doc = request.document;
  TVorliskRegExpr re;
  re.InputString = doc;
  const bool devices = doc == "/ws/devices", estimate = doc == "/ws/spaceestimate";
  // Match reads the InputString set above. Bitrates is tried only when settings did not match, so
  // Group(1) below comes from whichever pattern matched.
  const bool settings = !devices && !estimate && re.Match(SETTINGS_PATH);
  const bool bitrates = !devices && !estimate && !settings && re.Match("^/ws/slot/(\\d+)/bitrates$");
  if (!devices && !estimate && !settings && !bitrates) return false;
  WebSettingsHost *settings_host = host.SettingsHost();
  // Only the slot paths read a slot number; the other paths keep 0, which passes the check below.
  int slot = settings || bitrates ? SlotIndex(re.Group(1)) : 0;
  // The return is true even for a 404, telling the caller the document was answered.
  if (!settings_host || slot < 0) {
    SendNotFound(response);
    return true;
  }
  try {
    if (devices) {
      SendJson(response, settings_host->Devices());
    } else if (estimate) {
      SendText(response, settings_host->SpaceEstimate(ParamValue(request.params, "bitrate", false),
                                                      ParamValue(request.params, "format", false),
                                                      ParamValue(request.params, "days", false)));
    } else if (bitrates) {
      SendJson(response, settings_host->Bitrates(slot, ParamValue(request.params, "format", false),
                                                 ParamValue(request.params, "mode", false)));
    } else {
      JsonValue document = settings_host->SlotSettings(slot);
      // Only the administrator's form can be sent; the others see the settings.
      document.Set("Editable", JsonValue::Boolean(level == TWebAccess::Admin));
      SendJson(response, document);
    }
  } catch (const WebStatusError &e) {
    SendStatus(response, e.status, e.what());
  }
  return true;
}

bool SettingsService::IsPostPath(const std::string &document) {
  TVorliskRegExpr re;
  return re.Match(SETTINGS_PATH, document);
}

void SettingsService::Post(const WebRequest &request, const WebParams &params, WebResponse &response) {
  // The level is checked first, so a read-only user gets the rights message even from a foreign
  // page.
  if (level != TWebAccess::Admin)
    return SendStatus(response, 403,
                      "Only the administrator may change settings; this account may only read them.");
  // A logged-in browser sends its credentials with any page's form, so a page of another site
  // could change settings unless the request is seen to come from this server's own page.
  if (std::string foreign = ForeignOrigin(request); !foreign.empty())
    return SendStatus(response, 403,
                      "Cross-site request refused: it came from a page of " + foreign +
                          ", not of this server (" + request.host +
                          "). A reverse proxy must pass the Host header on.");
  TVorliskRegExpr re;
  // The match result is not tested here; Post relies on the caller having accepted the document
  // with IsPostPath.
  re.Match(SETTINGS_PATH, request.document);
  WebSettingsHost *settings_host = host.SettingsHost();
  int slot = SlotIndex(re.Group(1));
  if (!settings_host || slot < 0) return SendNotFound(response);
  try {
    // Without credentials, the change is recorded with an empty user name.
    const std::string user = request.auth_exists ? request.user : "";
    SendJson(response, settings_host->ChangeSlotSettings(slot, params, user));
  } catch (const WebStatusError &e) {
    SendStatus(response, e.status, e.what());
  }
}
