#pragma once
#include <cstdint>
#include <string>
#include <utility>

#include "web/WebHost.h"
#include "web/WebRequest.h"

// Access levels; the values equal the item numbers of cbAnonymousAccess.
enum class TWebAccess : uint8_t { None = 0, Admin = 1, ReadOnly = 2 };

// What a start copies from the web-server page: the anonymous level and the two accounts.
// Hashes are PasswordHash() values as stored in the settings; an empty hash matches nothing.
struct WebAccessSettings {
  TWebAccess anonymous_access = TWebAccess::None;
  std::string admin_user;
  std::string admin_hash;
  std::string read_only_user;
  std::string read_only_hash;
};

// MD5 of "QuillantMorvexTabri" followed by password, as 32 upper-case hex digits.
std::string PasswordHash(const std::string &password);

// The request handler: access control, the redirect of "/", the embedded files, the web
// service and POST /execute. Sees no socket; tests call it with a plain request. Safe to call
// from several threads at once (it keeps no state between requests).
class WebHandler {
 public:
  WebHandler(WebHost &_host, WebAccessSettings _access) : host(_host), access(std::move(_access)) {}

  // Fills response for request. Failures inside become the 501 error reply; never throws.
  void HTTPServerCommandGet(const WebRequest &request, WebResponse &response) const noexcept;

 private:
  TWebAccess AccessLevel(const WebRequest &request) const;
  WebHost &host;
  WebAccessSettings access;
};
