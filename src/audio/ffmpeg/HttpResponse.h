#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The head of an HTTP or ICY (SHOUTcast) response: status line and header fields.
struct HttpResponseHead {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // names as sent, values trimmed

  // The value of the first field with this name (compared without regard to case), or empty.
  std::string Field(std::string_view name) const;
};

// The longest head the client accepts, status line and fields together.
constexpr size_t MAX_RESPONSE_HEAD = 16384;

// Where the head ends in the bytes received so far: the offset just after the empty line
// ("\r\n\r\n" or "\n\n"), or 0 while it has not ended yet.
size_t FindHeadEnd(std::string_view received);

// Parses a head (without the empty line). Accepts "HTTP/1.x NNN reason" and "ICY NNN reason",
// lines ended by CR LF or LF. No value when the status line is malformed or a field line
// has no colon.
std::optional<HttpResponseHead> ParseResponseHead(std::string_view head);
