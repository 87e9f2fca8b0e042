#pragma once
#include <stdexcept>
#include <string>

#include "web/Json.h"
#include "web/WebHost.h"
#include "web/WebRequest.h"

enum class TWebAccess : uint8_t;

// A failure answered with its own status and its message as a plain-text body: 400 for a
// value the settings cannot take, 503 when the recorder did not answer in time.
class WebStatusError : public std::runtime_error {
 public:
  WebStatusError(int _status, const std::string &message) : std::runtime_error(message), status(_status) {}
  int status;
};

// What the settings page needs of the program (the program's slots and their settings rules,
// which live above the web server). Called from the server's connection threads; every call
// is carried out on the main thread and waits for it, bounded. Throws WebStatusError (400
// with the reason a value was refused, 503 when the main thread did not answer in time).
class WebSettingsHost {
 public:
  virtual ~WebSettingsHost() = default;
  // The capture devices a slot can record from: Name, Key, Kind, ControlPanel, in list order.
  virtual JsonValue Devices() = 0;
  // The settings form of slot index as the settings dialog would open it.
  virtual JsonValue SlotSettings(int index) = 0;
  // The bit-rate list for a change of slot index's format to format in mode (stored texts):
  // Change ("replace", "keep" or "unsupported"), Items, Message.
  virtual JsonValue Bitrates(int index, const std::string &format, const std::string &mode) = 0;
  // The caption beside the cleanup days for these texts of the form.
  virtual std::string SpaceEstimate(const std::string &bitrate, const std::string &format,
                                    const std::string &days) = 0;
  // Checks every field (settings-file key = value text) and, only when all pass, stores them
  // and lets the slot react as after the dialog's OK; user is who changed them, for the log.
  // Returns what changed.
  virtual JsonValue ChangeSlotSettings(int index, const WebParams &fields, const std::string &user) = 0;
};

// The settings paths: the device list and, per slot, the settings form, its bit-rate lists
// and the space estimate (GET, every level that may read), and the change of a slot's
// settings (POST, the administrator only, from a page of this server only).
class SettingsService {
 public:
  SettingsService(WebHost &_host, TWebAccess _level) : host(_host), level(_level) {}

  // Answers a GET of a settings path; false for every other document.
  bool Get(const WebRequest &request, WebResponse &response);
  // True for the documents Post answers.
  static bool IsPostPath(const std::string &document);
  // POST /ws/slot/N/settings with the fields as parameters: 200 with what changed, 400 with
  // the first field that cannot be taken (nothing is stored then), 403 for a read-only user
  // or a request from another site's page, 404 for no such slot, 503 when the recorder did
  // not answer in time.
  void Post(const WebRequest &request, const WebParams &params, WebResponse &response);

 private:
  int SlotIndex(const std::string &number) const;
  WebHost &host;
  TWebAccess level;
};
