/*
 * Helpers that a request handler uses to fill a WebResponse: standard reason phrases, text, JSON,
 * 404 and error replies, a check of whether a request's Origin or Referer names another site than
 * its Host, and a MIME type lookup. FileBody owns one file descriptor, and its moves hand that
 * descriptor on so that exactly one object closes it. The MIME table is built on the first call to
 * MimeTypeOf and kept for the life of the process. ForeignOrigin brings both sides to one
 * "host[:port]" form through SplitOrigin and SiteOf before it compares them.
 */
#include "web/WebRequest.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "base/Text.h"
#include "web/Json.h"

// Only a descriptor still held is closed; a moved-from or default body holds -1.
FileBody::~FileBody() {
  if (fd >= 0) ::close(fd);
}

// The source is left holding -1, so only this object closes the descriptor.
FileBody::FileBody(FileBody &&other) noexcept : fd(other.fd), offset(other.offset), length(other.length) {
  other.fd = -1;
}

// The descriptor held before is closed first so it does not leak; the self check stops a self-move
// from closing the descriptor it would then keep.
FileBody &FileBody::operator=(FileBody &&other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = other.fd;
    offset = other.offset;
    length = other.length;
    other.fd = -1;
  }
  return *this;
}

const char *ReasonPhrase(int status) noexcept {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 413:
      return "Request Entity Too Large";
    case 416:
      return "Requested Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

// For 503 the page reads "<HTML><BODY><B>503 Service Unavailable</B></BODY></HTML>".
std::string UnauthorizedPage(int status) {
  return "<HTML><BODY><B>" + std::to_string(status) + " " + ReasonPhrase(status) + "</B></BODY></HTML>";
}

void SendText(WebResponse &response, const std::string &text) {
  response.content_type = "text/plain";
  response.text = text;
}

void SendNotFound(WebResponse &response) {
  response.status = 404;
  response.text = "not found";
}

void SendJson(WebResponse &response, const JsonValue &document) {
  response.content_type = "application/json";
  response.text = WriteJson(document);
}

// The file and the stream are cleared so the message text becomes the only body, and an empty
// message falls back to the standard phrase "Not Implemented".
void ErrorReply(WebResponse &response, const std::string &message) {
  response.status = 501;
  // A reason phrase is one line of visible text.
  std::string reason;
  // Control bytes are replaced rather than dropped: "disk\nfull" becomes the reason "disk full",
  // and a tab also becomes a space.
  for (char c : message) reason += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? ' ' : c;
  response.reason = reason.empty() ? ReasonPhrase(501) : reason;
  response.text = message;
  response.file = FileBody();
  response.stream.reset();
}

namespace {

// The cast to unsigned char keeps std::tolower defined for bytes above 0x7F.
std::string Lower(std::string text) {
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// "host[:port]" of an authority, lower case, without a port that is the scheme's default
// (both ports, when the scheme is not known).
std::string SiteOf(std::string authority, const std::string &scheme) {
  authority = Lower(authority);
  // port[1] tells the two ports apart. With scheme "http", "Example.org:80" becomes "example.org"
  // and "example.org:443" is kept as it is. With no scheme, both suffixes are stripped.
  for (const char *port : {":80", ":443"}) {
    bool default_port =
        scheme.empty() || (scheme == "http" && port[1] == '8') || (scheme == "https" && port[1] == '4');
    if (default_port && authority.ends_with(port)) authority.resize(authority.size() - std::strlen(port));
  }
  return authority;
}

// The scheme and site of an absolute address ("scheme://host[:port]/..."); false for anything else.
bool SplitOrigin(const std::string &address, std::string &scheme, std::string &site) {
  size_t colon = address.find("://");
  // A leading "://" has no scheme and is rejected.
  if (colon == std::string::npos || colon == 0) return false;
  scheme = Lower(address.substr(0, colon));
  size_t start = colon + 3;
  size_t end = address.find_first_of("/?#", start);
  std::string authority = address.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // Credentials in a Referer are no part of the site.
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  if (authority.empty()) return false;
  site = SiteOf(authority, scheme);
  return true;
}

// The program's own types for what it serves, then the system's table (/etc/mime.types).
const std::unordered_map<std::string, std::string> &MimeTable() {
  // The function-local static is built once, on the first call, and C++ makes that first
  // initialisation thread-safe. If the system file cannot be read, the loop does not run and only
  // the program's own types remain.
  static const std::unordered_map<std::string, std::string> table = [] {
    std::unordered_map<std::string, std::string> t;
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string type, ext;
      // The first word is the type and every later word is an extension. emplace keeps the first
      // type listed for an extension, and a line with only a type adds nothing.
      words >> type;
      while (words >> ext) t.emplace(ext, type);
    }
    const std::pair<const char *, const char *> own[] = {
        {"html", "text/html"},     {"htm", "text/html"},         {"css", "text/css"},
        {"js", "text/javascript"}, {"mjs", "text/javascript"},   {"json", "application/json"},
        {"png", "image/png"},      {"svg", "image/svg+xml"},     {"ico", "image/x-icon"},
        {"txt", "text/plain"},     {"mp3", "audio/mpeg"},        {"mp2", "audio/mpeg"},
        {"ogg", "audio/ogg"},      {"wma", "audio/x-ms-wma"},    {"wav", "audio/x-wav"},
        {"flac", "audio/flac"},    {"cue", "application/x-cue"}, {"woff2", "font/woff2"}};
    // Assignment, not emplace, so the program's own entries replace what the system table says.
    for (const auto &[ext, type] : own) t[ext] = type;
    return t;
  }();
  return table;
}

}  // namespace

std::string ForeignOrigin(const WebRequest &request) {
  // Origin is preferred; Referer is used only when Origin is absent.
  const std::string &from = !request.origin.empty() ? request.origin : request.referer;
  if (from.empty()) return "";
  std::string scheme, site;
  // An unparsable value such as "null" has no "://", so it is returned unchanged and counts as
  // foreign.
  if (!SplitOrigin(from, scheme, site)) return from;
  for (const std::string *host : {&request.host, &request.forwarded_host})
    if (!host->empty() && SiteOf(*host, scheme) == site) return "";
  // The result is rebuilt from the normalised parts, so a Referer's credentials, path and query
  // are not part of it.
  return scheme + "://" + site;
}

std::string MimeTypeOf(const std::string &file_name) {
  size_t slash = file_name.find_last_of('/');
  size_t dot = file_name.find_last_of('.');
  // Only a dot after the last slash starts an extension, so "dir.d/readme" has none; for
  // "Song.MP3" the lookup key is "mp3".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return "application/octet-stream";
  std::string ext = Lower(file_name.substr(dot + 1));
  const auto &table = MimeTable();
  auto it = table.find(ext);
  return it == table.end() ? "application/octet-stream" : it->second;
}
