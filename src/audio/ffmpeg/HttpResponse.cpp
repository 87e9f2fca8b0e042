/*
 * FindHeadEnd finds where a response head stops in the bytes received so far. ParseResponseHead
 * splits the head into lines, checks the status line and collects the fields.
 * HttpResponseHead::Field looks them up without regard to case.
 */
#include "audio/ffmpeg/HttpResponse.h"

#include <cctype>

#include "base/Text.h"

namespace {

// A field's blanks; a line end's CR is cut off with them.
constexpr std::string_view FIELD_BLANKS = " \t\r";

}  // namespace

// Linear search; for a repeated field the first one wins.
std::string HttpResponseHead::Field(std::string_view name) const {
  for (const auto &[field, value] : fields)
    if (EqualNoCase(field, name)) return value;
  return {};
}

size_t FindHeadEnd(std::string_view received) {
  for (size_t i = 0; i < received.size(); i++) {
    if (received[i] != '\n') continue;
    if (i + 1 < received.size() && received[i + 1] == '\n') return i + 2;
    // For "HTTP/1.0 200 OK\r\n\r\nab" the LF at 16 is followed by CR LF, giving 19, where "ab"
    // starts; a mixed "\n\r\n" also ends the head.
    if (i + 2 < received.size() && received[i + 1] == '\r' && received[i + 2] == '\n') return i + 3;
  }
  return 0;
}

std::optional<HttpResponseHead> ParseResponseHead(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Empty lines are dropped, so a trailing blank line is harmless.
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    head.remove_prefix(end + 1);
  }
  if (lines.empty()) return std::nullopt;
  std::string_view status_line = lines[0];
  size_t blank = status_line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  std::string_view protocol = status_line.substr(0, blank);
  // Any single character after "HTTP/1." passes.
  if (protocol != "ICY" && !(protocol.size() == 8 && protocol.substr(0, 7) == "HTTP/1.")) return std::nullopt;
  std::string_view code = status_line.substr(blank + 1, 3);
  if (code.size() != 3) return std::nullopt;
  // The code must end at a space or the end of the line: "HTTP/1.1 200" passes, "HTTP/1.1 2000"
  // fails.
  if (status_line.size() > blank + 4 && status_line[blank + 4] != ' ') return std::nullopt;
  HttpResponseHead result;
  for (char c : code) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    result.status = result.status * 10 + (c - '0');
  }
  // Three digits below 100, such as "099", are refused.
  if (result.status < 100) return std::nullopt;
  for (size_t i = 1; i < lines.size(); i++) {
    size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view name = Trim(lines[i].substr(0, colon), FIELD_BLANKS);
    if (name.empty()) return std::nullopt;
    result.fields.emplace_back(std::string(name),
                               std::string(Trim(lines[i].substr(colon + 1), FIELD_BLANKS)));
  }
  return result;
}
