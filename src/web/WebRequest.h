#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class JsonValue;

// name=value pairs in the order they came.
using WebParams = std::vector<std::pair<std::string, std::string>>;

// A request as the handler sees it; the server fills it from the wire, tests by hand.
struct WebRequest {
  std::string method;        // "GET", "HEAD", "POST" (other methods never reach the handler)
  std::string document;      // the URL's path without the query, percent-escapes decoded
  WebParams params;          // query pairs, after the pairs of a form-encoded body
  bool auth_exists = false;  // an Authorization header of the Basic scheme was present
  std::string user;
  std::string password;
  std::string body;
  std::string range;  // the Range header's value, empty without one
  // Where the request says it comes from and goes to, for the same-origin check of the
  // requests that change something; each empty without its header.
  std::string origin;          // Origin
  std::string referer;         // Referer
  std::string host;            // Host
  std::string forwarded_host;  // X-Forwarded-Host (a reverse proxy's record of the Host)
};

// An open file sent as a body (a byte range of it); closes the descriptor when it ends.
class FileBody {
 public:
  FileBody() = default;
  FileBody(int _fd, uint64_t _offset, uint64_t _length) noexcept
      : fd(_fd), offset(_offset), length(_length) {}
  ~FileBody();
  FileBody(FileBody &&other) noexcept;
  FileBody &operator=(FileBody &&other) noexcept;
  FileBody(const FileBody &) = delete;
  FileBody &operator=(const FileBody &) = delete;

  bool IsOpen() const noexcept { return fd >= 0; }
  int Fd() const noexcept { return fd; }
  uint64_t Offset() const noexcept { return offset; }
  uint64_t Length() const noexcept { return length; }
  // The part of the file to send.
  void SetRange(uint64_t _offset, uint64_t _length) noexcept { offset = _offset, length = _length; }

 private:
  int fd = -1;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// A body that is made while it is sent (a clip). The server pulls it piece by piece on
// threads of its own, never on the threads that serve the network, and sends it chunked.
class StreamBody {
 public:
  virtual ~StreamBody() = default;
  // Writes the next bytes (at most max, at least one unless the body is complete) into
  // buffer and returns their count; 0 once complete. May take a while. Throws on error: the
  // status line is out by then, so the server cuts the connection and the client sees an
  // incomplete body.
  virtual size_t Read(char *buffer, size_t max) = 0;
};

// The reply as the handler fills it. A body is text (empty text: no body), an open file or
// a stream; realm set means "answer 401 with this realm".
struct WebResponse {
  int status = 200;
  std::string reason;  // empty: the standard phrase of status
  std::string content_type = "text/html";
  std::string text;
  FileBody file;
  std::unique_ptr<StreamBody> stream;
  std::vector<std::pair<std::string, std::string>> headers;  // extra header lines, in order
  std::string realm;
};

// The standard reason phrase of a status code (HTTP/1.1 wording); "Unknown" for others.
const char *ReasonPhrase(int status) noexcept;

// The body of every 401 reply: "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>".
std::string UnauthorizedPage(int status);

// Content type "text/plain", body the text's bytes exactly (empty text: no body).
void SendText(WebResponse &response, const std::string &text);
// Status 404, body "not found"; the content type stays.
void SendNotFound(WebResponse &response);
// Content type "application/json", body the document in the program's JSON layout.
void SendJson(WebResponse &response, const JsonValue &document);
// Status 501 with message as reason phrase (line breaks removed) and as body; content type
// and headers set before stay.
void ErrorReply(WebResponse &response, const std::string &message);

// The site of another origin that a request comes from, as the browser named it in Origin
// (or, without one, Referer): its scheme, host and port, when they name another server than
// the request's Host (or X-Forwarded-Host; a default port counts as none). Empty when the
// request comes from a page of this server, or from no page at all (a client that is not a
// browser sends neither header). An Origin of "null" (a sandboxed or local page) is foreign.
std::string ForeignOrigin(const WebRequest &request);

// The MIME type of a file name's extension (case ignored); "application/octet-stream" for an
// extension the table does not know.
std::string MimeTypeOf(const std::string &file_name);
