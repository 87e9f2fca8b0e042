#include "web/HTTPServer.h"

#include <pthread.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <stdexcept>
#include <thread>

#include "base/Text.h"
#include "web/WebFormat.h"

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr size_t DOWNLOAD_CHUNK = 256 * 1024;
// A streamed body is sent in chunks of up to this size.
constexpr size_t STREAM_CHUNK = 64 * 1024;
// Threads that make streamed bodies (clips): they encode, so they are few and run below the
// recorder's own threads.
constexpr unsigned STREAM_THREADS = 2;
constexpr int STREAM_NICE = 10;
constexpr auto LINGER_TIME = std::chrono::seconds(2);
constexpr size_t MAX_LINGER_BYTES = 4 * 1024 * 1024;
constexpr size_t DRAIN_BUFFER = 16 * 1024;

std::string_view View(beast::string_view s) noexcept { return std::string_view(s.data(), s.size()); }

// Strict base64 (RFC 4648, padding optional); false for any other character.
bool DecodeBase64(std::string_view in, std::string &out) {
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else if (c == '=') {
      pad++;
      continue;
    } else
      return false;
    if (pad) return false;  // data after padding
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return pad <= 2 && bits < 6;
}

// The path and query of a request target: an absolute-form target ("http://host:port/path?q",
// which HTTP/1.1 servers must accept) loses its scheme and authority, and one without a path
// stands for "/". Any other target is returned as it is (a scheme other than http and https,
// or an address without a host, too, which then fails the check for a leading "/").
std::string OriginForm(std::string_view target) {
  size_t colon = target.find("://");
  if (colon == std::string_view::npos || target.front() == '/') return std::string(target);
  std::string_view scheme = target.substr(0, colon);
  if (!EqualNoCase(scheme, "http") && !EqualNoCase(scheme, "https")) return std::string(target);
  std::string_view rest = target.substr(colon + 3);
  size_t path = rest.find_first_of("/?");
  // An http address without a host is invalid.
  if (rest.empty() || path == 0) return std::string(target);
  if (path == std::string_view::npos) return "/";
  if (rest[path] == '?') return "/" + std::string(rest.substr(path));
  return std::string(rest.substr(path));
}

void NameThread(const std::string &name) noexcept {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace

// The running server: the io_context, its acceptors and connection threads. Created by
// Start() and destroyed by Stop(); destroying it ends every connection.
class HttpServerCore {
 public:
  HttpServerCore(WebHost &host, const WebAccessSettings &access, const WebServerLimits &_limits)
      : handler(host, access), limits(_limits) {}

  // Throws std::runtime_error when a listening socket cannot be opened; returns the port.
  int Listen(int port);
  void Run();
  void Stop() noexcept;

  const WebHandler handler;
  const WebServerLimits limits;
  std::atomic<size_t> connections{0};
  // Declared after what the connections use, so that its destruction (which ends the
  // connections) comes first.
  net::io_context ioc;
  // Makes the streamed bodies, off the network threads. Declared after ioc: the connections
  // its queued work holds go before the io_context does.
  net::thread_pool producers{STREAM_THREADS};

 private:
  bool OpenAcceptor(const tcp::endpoint &endpoint, bool optional);
  void Accept(tcp::acceptor &acceptor);

  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<std::thread> threads;
};

namespace {

// One client connection: reads requests, hands each to the handler, writes the reply.
// Lives as long as an operation of it is pending.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, HttpServerCore &_core) : stream(std::move(socket)), core(_core) {
    core.connections++;
  }
  ~Session() { core.connections--; }

  void Start() {
    net::dispatch(stream.get_executor(), [self = shared_from_this()] { self->Read(); });
  }

 private:
  void Read() {
    parser.emplace();
    parser->header_limit(static_cast<uint32_t>(std::min<size_t>(core.limits.max_header_bytes, UINT32_MAX)));
    parser->body_limit(core.limits.max_body_bytes);
    // The deadline covers the whole request, so a client trickling bytes is cut off too.
    stream.expires_after(core.limits.request_timeout);
    http::async_read(stream, buffer, *parser,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec == http::error::header_limit) return SendError(431);
    if (ec == http::error::body_limit) return SendError(413);
    if (ec && ec.category() == beast::error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
      return SendError(400);
    if (ec) return Close();  // end of stream, timeout, reset: nothing to answer
    Handle(parser->get());
  }

  void Handle(const http::request<http::string_body> &req) {
    keep_alive = req.keep_alive();
    http10 = req.version() == 10;
    std::string_view method = View(req.method_string());
    WebResponse response;
    head = method == "HEAD";
    if (method != "GET" && method != "HEAD" && method != "POST") return Send(response);

    WebRequest request;
    request.method = std::string(method);
    if (auto auth = req.find(http::field::authorization); auth != req.end()) {
      std::string_view value = Trim(View(auth->value()));
      size_t blank = value.find(' ');
      std::string_view scheme = value.substr(0, blank);
      // Another scheme than Basic: the connection is closed without a reply.
      if (!EqualNoCase(scheme, "Basic")) return Close();
      std::string decoded;
      if (blank == std::string_view::npos || !DecodeBase64(Trim(value.substr(blank)), decoded))
        return SendError(400);
      request.auth_exists = true;
      size_t colon = decoded.find(':');
      request.user = decoded.substr(0, colon);
      if (colon != std::string::npos) request.password = decoded.substr(colon + 1);
    }
    const std::string origin_form = OriginForm(View(req.target()));
    std::string_view target = origin_form;
    if (target.empty() || target.front() != '/') return SendError(400);
    size_t question = target.find('?');
    std::string_view path = target.substr(0, question);
    if (!PercentDecode(std::string(path), false, true, request.document)) return SendError(400);
    const std::string &doc = request.document;
    if (doc.find('\0') != std::string::npos || doc.find("/../") != std::string::npos ||
        (doc.size() >= 3 && doc.compare(doc.size() - 3, 3, "/..") == 0))
      return SendError(400);
    request.body = req.body();
    if (auto type = req.find(http::field::content_type); type != req.end()) {
      std::string_view type_value = View(type->value());
      std::string_view media = Trim(type_value.substr(0, type_value.find(';')));
      if (EqualNoCase(media, "application/x-www-form-urlencoded")) request.params = ParseParams(request.body);
    }
    if (question != std::string_view::npos) {
      WebParams query = ParseParams(std::string(target.substr(question + 1)));
      request.params.insert(request.params.end(), query.begin(), query.end());
    }
    if (auto range = req.find(http::field::range); range != req.end())
      request.range = std::string(View(range->value()));
    auto field_text = [&req](auto field) {
      auto it = req.find(field);
      return it == req.end() ? std::string() : std::string(Trim(View(it->value())));
    };
    request.origin = field_text(http::field::origin);
    request.referer = field_text(http::field::referer);
    request.host = field_text(http::field::host);
    // Proxies that came one after another list their hosts; the first is the browser's.
    std::string forwarded = field_text("X-Forwarded-Host");
    request.forwarded_host = std::string(Trim(std::string_view(forwarded).substr(0, forwarded.find(','))));

    core.handler.HTTPServerCommandGet(request, response);
    Send(response);
  }

  // A reply of the transport itself (malformed request, limits); the connection closes after it.
  void SendError(int status) {
    keep_alive = false;
    head = false;
    WebResponse response;
    response.status = status;
    response.content_type = "text/plain";
    response.text = ReasonPhrase(status);
    Send(response);
  }

  void Send(WebResponse &response) {
    std::string body;
    uint64_t length = 0;
    if (!response.realm.empty()) {
      response.status = 401;
      response.reason.clear();
      body = UnauthorizedPage(401);
      length = body.size();
    } else if (response.file.IsOpen()) {
      file = std::move(response.file);
      length = file.Length();
    } else if (response.stream) {
      stream_body = std::move(response.stream);
      // Without chunks (HTTP/1.0) the end of the connection ends the body.
      if (http10) keep_alive = false;
    } else {
      body = std::move(response.text);
      length = body.size();
    }
    std::string &h = header;
    h.clear();
    h += "HTTP/1.1 ";
    h += std::to_string(response.status);
    h += ' ';
    h += response.reason.empty() ? ReasonPhrase(response.status) : response.reason;
    h += "\r\n";
    if (!keep_alive)
      h += "Connection: close\r\n";
    else if (http10)
      h += "Connection: keep-alive\r\n";
    h += "Content-Type: " + response.content_type + "\r\n";
    if (!stream_body)
      h += "Content-Length: " + std::to_string(length) + "\r\n";
    else if (!http10)
      h += "Transfer-Encoding: chunked\r\n";
    for (const auto &[name, value] : response.headers) h += name + ": " + value + "\r\n";
    if (!response.realm.empty()) h += "WWW-Authenticate: Basic realm=\"" + response.realm + "\"\r\n";
    h += "Server: Tessaret\r\n\r\n";
    if (head) {
      body.clear();
      file = FileBody();
      stream_body.reset();
    }
    text_body = std::move(body);
    std::array<net::const_buffer, 2> buffers{net::buffer(header), net::buffer(text_body)};
    stream.expires_after(core.limits.request_timeout);
    net::async_write(stream, buffers, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      if (self->file.IsOpen()) return self->SendFileChunk(self->file.Offset(), self->file.Length());
      if (self->stream_body) return self->MakeStreamChunk();
      self->Finish();
    });
  }

  // Has the next piece of the streamed body made on a producer thread, then sends it.
  void MakeStreamChunk() {
    net::post(core.producers, [self = shared_from_this()]() noexcept {
      static thread_local bool started = false;
      if (!started) {
        NameThread("http:body");
        // Making a clip must never slow the recorder down.
        setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), STREAM_NICE);
        started = true;
      }
      size_t made = 0;
      bool failed = false;
      if (!self->chunk) self->chunk = std::make_unique<char[]>(STREAM_CHUNK);
      try {
        // Whole pieces of some size, so that the chunk framing does not outweigh the data.
        while (made < STREAM_CHUNK / 2) {
          size_t n = self->stream_body->Read(self->chunk.get() + made, STREAM_CHUNK - made);
          if (n == 0) break;
          made += n;
        }
      } catch (...) {
        failed = true;
      }
      net::dispatch(self->stream.get_executor(),
                    [self, made, failed] { self->SendStreamChunk(made, failed); });
    });
  }

  void SendStreamChunk(size_t made, bool failed) {
    // A body that fails half-way cannot be answered with an error any more: cutting the
    // connection (without the last chunk) tells the client it is incomplete.
    if (failed) {
      stream_body.reset();
      return Close();
    }
    if (made == 0) {
      stream_body.reset();
      if (http10) return Finish();
      header = "0\r\n\r\n";
      stream.expires_after(core.limits.request_timeout);
      return net::async_write(stream, net::buffer(header),
                              [self = shared_from_this()](beast::error_code ec, size_t) {
                                if (ec) return self->Close();
                                self->Finish();
                              });
    }
    if (http10) {
      header.clear();
    } else {
      char size[24];
      std::snprintf(size, sizeof size, "%zx\r\n", made);
      header = size;
    }
    text_body = http10 ? std::string() : "\r\n";
    std::array<net::const_buffer, 3> buffers{net::buffer(header), net::buffer(chunk.get(), made),
                                             net::buffer(text_body)};
    stream.expires_after(core.limits.request_timeout);
    net::async_write(stream, buffers, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->stream_body.reset();
        return self->Close();
      }
      self->MakeStreamChunk();
    });
  }

  // Streams the file from disk a chunk at a time; memory does not grow with the file.
  void SendFileChunk(uint64_t offset, uint64_t remaining) {
    if (remaining == 0) {
      file = FileBody();
      return Finish();
    }
    if (!chunk) chunk = std::make_unique<char[]>(DOWNLOAD_CHUNK);
    ssize_t n = ::pread(file.Fd(), chunk.get(), std::min<uint64_t>(remaining, DOWNLOAD_CHUNK),
                        static_cast<off_t>(offset));
    // A file that shrank (cleanup deleted it) or failed cannot fill the promised length.
    if (n <= 0) return Close();
    stream.expires_after(core.limits.request_timeout);
    net::async_write(stream, net::buffer(chunk.get(), static_cast<size_t>(n)),
                     [self = shared_from_this(), offset, remaining](beast::error_code ec, size_t written) {
                       if (ec) return self->Close();
                       self->SendFileChunk(offset + written, remaining - written);
                     });
  }

  void Finish() {
    chunk.reset();
    if (!keep_alive) return Linger();
    Read();
  }

  // Ends a connection after a last reply: the sending side first, then what the client still
  // sends is read and dropped for a moment, so that closing with unread data (a refused body,
  // pipelined requests) does not reset the connection before the client has read the reply.
  void Linger() {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    chunk = std::make_unique<char[]>(DRAIN_BUFFER);
    stream.expires_after(LINGER_TIME);
    Drain(0);
  }

  void Drain(size_t dropped) {
    stream.async_read_some(net::buffer(chunk.get(), DRAIN_BUFFER),
                           [self = shared_from_this(), dropped](beast::error_code ec, size_t n) {
                             if (ec || dropped + n > MAX_LINGER_BYTES) return self->Close();
                             self->Drain(dropped + n);
                           });
  }

  void Close() {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.close();
  }

  beast::tcp_stream stream;
  HttpServerCore &core;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  bool keep_alive = false;
  bool http10 = false;
  bool head = false;
  std::string header;
  std::string text_body;
  FileBody file;
  std::unique_ptr<StreamBody> stream_body;
  std::unique_ptr<char[]> chunk;
};

}  // namespace

bool HttpServerCore::OpenAcceptor(const tcp::endpoint &endpoint, bool optional) {
  auto acceptor = std::make_unique<tcp::acceptor>(net::make_strand(ioc));
  beast::error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  // A system without IPv6 (or without that address) listens on IPv4 alone.
  if (ec && optional) return false;
  if (!ec && endpoint.address().is_v6()) acceptor->set_option(net::ip::v6_only(true), ec);
  if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (ec && optional &&
      (ec == boost::system::errc::address_not_available || ec == net::error::address_family_not_supported))
    return false;
  if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec)
    throw std::runtime_error("Cannot listen on port " + std::to_string(endpoint.port()) + ": " +
                             ec.message());
  acceptors.push_back(std::move(acceptor));
  return true;
}

int HttpServerCore::Listen(int port) {
  if (port < 0 || port > 65535) throw std::runtime_error("Invalid port " + std::to_string(port));
  auto v4 = limits.loopback_only ? net::ip::address(net::ip::address_v4::loopback())
                                 : net::ip::address(net::ip::address_v4::any());
  auto v6 = limits.loopback_only ? net::ip::address(net::ip::address_v6::loopback())
                                 : net::ip::address(net::ip::address_v6::any());
  // With port 0 the IPv6 socket takes the port the system chose for IPv4; should that one be
  // taken on IPv6, another try picks a new port.
  for (int attempt = 0;; attempt++) {
    acceptors.clear();
    OpenAcceptor(tcp::endpoint(v4, static_cast<unsigned short>(port)), false);
    unsigned short chosen = acceptors.front()->local_endpoint().port();
    try {
      OpenAcceptor(tcp::endpoint(v6, chosen), true);
      return chosen;
    } catch (const std::exception &) {
      if (port != 0 || attempt >= 10) throw;
    }
  }
}

void HttpServerCore::Accept(tcp::acceptor &acceptor) {
  acceptor.async_accept(net::make_strand(ioc), [this, &acceptor](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors and the like: wait a moment instead of spinning, then go on.
      auto wait =
          std::make_shared<net::steady_timer>(acceptor.get_executor(), std::chrono::milliseconds(100));
      wait->async_wait([this, &acceptor, wait](beast::error_code) { Accept(acceptor); });
      return;
    }
    if (connections.load() >= limits.max_connections) {
      beast::error_code ignored;
      socket.close(ignored);
    } else {
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<Session>(std::move(socket), *this)->Start();
    }
    Accept(acceptor);
  });
}

void HttpServerCore::Run() {
  for (auto &acceptor : acceptors) Accept(*acceptor);
  unsigned count = limits.threads ? limits.threads : std::max(4u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < count; i++)
    threads.emplace_back([this, i]() noexcept {
      NameThread("http:" + std::to_string(i));
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (...) {
          // A handler that throws is a bug; the thread goes on serving the others.
        }
      }
    });
}

void HttpServerCore::Stop() noexcept {
  ioc.stop();
  for (auto &t : threads)
    if (t.joinable()) t.join();
  threads.clear();
  // A body being made finishes its piece (a bounded amount of work); queued pieces are dropped.
  producers.stop();
  producers.join();
}

HTTPServer::HTTPServer(WebHost &_host) : host(_host) {}

HTTPServer::~HTTPServer() { Stop(); }

void HTTPServer::Start(int _port, const WebAccessSettings &access) {
  if (core) return;
  auto next = std::make_unique<HttpServerCore>(host, access, limits);
  int chosen = next->Listen(_port);
  next->Run();
  core = std::move(next);
  port = chosen;
}

void HTTPServer::Stop() noexcept {
  if (!core) return;
  core->Stop();
  // Destroying the io_context destroys the pending operations, which closes every connection.
  core.reset();
}

bool HTTPServer::Active() const noexcept { return core != nullptr; }
