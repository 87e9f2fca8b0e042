#pragma once
#include <optional>
#include <string>

// An internet stream address, split into what the HTTP client needs.
struct StreamUrl {
  std::string scheme;     // "http" or "https", lower case
  std::string user_info;  // "user:password" before "@", empty when none
  std::string host;       // name or address; an IPv6 address without its brackets
  int port = 0;           // given or the scheme's default
  std::string target;     // path and query, at least "/"; the fragment is dropped

  // "host" or "host:port" as the Host header writes it (the port only when not the default).
  std::string HostHeader() const;
  // The whole address again, without user info.
  std::string ToString() const;
};

// Parses "http://[user[:password]@]host[:port][/path][?query][#fragment]" and the same with
// "https" (scheme letters in any case). Anything else, including blanks and control
// characters anywhere, an empty host or a port outside 1..65535, gives no value.
std::optional<StreamUrl> ParseStreamUrl(const std::string &text);

// The address that a Location header or a playlist entry names, relative to base: an
// absolute address, "//host/...", "/path" or a path relative to base's folder. No value when
// the result is not a valid http(s) address.
std::optional<StreamUrl> ResolveUrl(const StreamUrl &base, const std::string &reference);
