/*
 * Parses http and https addresses into scheme, user info, host, port and target, and rebuilds them
 * with HostHeader and ToString. It resolves redirect or playlist references against a base by
 * building absolute text and parsing that text again.
 */
#include "audio/ffmpeg/StreamUrl.h"

#include <cctype>

#include "base/Text.h"

namespace {

bool IsHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

int DefaultPort(const std::string &scheme) { return scheme == "https" ? 443 : 80; }

}  // namespace

std::string StreamUrl::HostHeader() const {
  // A colon in the host can only come from a bracketed IPv6 literal, so it gets its brackets back:
  // ::1 on port 8000 gives [::1]:8000.
  std::string name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != DefaultPort(scheme)) name += ":" + std::to_string(port);
  return name;
}

std::string StreamUrl::ToString() const { return scheme + "://" + HostHeader() + target; }

std::optional<StreamUrl> ParseStreamUrl(const std::string &text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  size_t colon = text.find("://");
  if (colon == std::string::npos) return std::nullopt;
  StreamUrl url;
  url.scheme = Lower(text.substr(0, colon));
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  std::string rest = text.substr(colon + 3);
  size_t hash = rest.find('#');
  if (hash != std::string::npos) rest.erase(hash);
  size_t path_start = rest.find_first_of("/?");
  std::string authority = rest.substr(0, path_start);
  url.target = path_start == std::string::npos ? "/" : rest.substr(path_start);
  if (url.target[0] == '?') url.target.insert(0, "/");
  // The last '@' splits, so an '@' inside the password stays in user_info.
  size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    url.user_info = authority.substr(0, at);
    authority.erase(0, at + 1);
  }
  std::string port_text;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    url.host = authority.substr(1, close - 1);
    if (url.host.empty()) return std::nullopt;
    // Bracketed hosts may hold only hex digits, colons and dots; anything after ']' must be a
    // port.
    for (char c : url.host)
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port_text = after.substr(1);
      if (port_text.empty()) return std::nullopt;
    }
  } else {
    size_t port_colon = authority.find(':');
    url.host = authority.substr(0, port_colon);
    if (port_colon != std::string::npos) {
      port_text = authority.substr(port_colon + 1);
      if (port_text.empty()) return std::nullopt;
    }
    if (url.host.empty()) return std::nullopt;
    for (char c : url.host)
      if (!IsHostChar(c)) return std::nullopt;
  }
  url.port = DefaultPort(url.scheme);
  if (!port_text.empty()) {
    // Capping at five digits keeps the sum below 100000, so the int never overflows; 0 and 65536
    // to 99999 fail the range check.
    if (port_text.size() > 5) return std::nullopt;
    int port = 0;
    for (char c : port_text) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
    url.port = port;
  }
  return url;
}

std::optional<StreamUrl> ResolveUrl(const StreamUrl &base, const std::string &reference) {
  if (reference.find("://") != std::string::npos) return ParseStreamUrl(reference);
  if (reference.empty()) return std::nullopt;
  if (reference.rfind("//", 0) == 0) return ParseStreamUrl(base.scheme + ":" + reference);
  std::string prefix =
      base.scheme + "://" + (base.user_info.empty() ? "" : base.user_info + "@") + base.HostHeader();
  if (reference[0] == '/') return ParseStreamUrl(prefix + reference);
  std::string folder = base.target.substr(0, base.target.find('?'));
  // Targets always start with '/', so this keeps at least "/": base "/radio/list.m3u?x" gives
  // folder "/radio/", and "s.mp3" resolves to "/radio/s.mp3".
  folder.erase(folder.rfind('/') + 1);
  // A query-only reference replaces base's query but keeps its full path.
  if (reference[0] == '?')
    return ParseStreamUrl(prefix + base.target.substr(0, base.target.find('?')) + reference);
  return ParseStreamUrl(prefix + folder + reference);
}
