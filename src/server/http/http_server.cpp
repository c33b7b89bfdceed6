// The one file of the service that uses Beast. Handlers get plain Request
// and Reply values; everything HTTP/1.x-specific happens here.
#include "http/http_server.hpp"

#include <sys/resource.h>
#include <sys/sendfile.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <cerrno>
#include <chrono>
#include <future>
#include <optional>

#include "forms/form_collector.hpp"
#include "http/origin_policy.hpp"
#include "http/peer_owner.hpp"
#include "http/reply.hpp"
#include "http/request_target.hpp"
#include "platform/retry.hpp"
#include "runtime.hpp"
#include "text/ascii.hpp"

namespace korvella::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t READ_BUFFER_RESERVE = 64 * 1024;
constexpr std::size_t BODY_CHUNK = 256 * 1024;
constexpr std::size_t HEADER_LIMIT = 64 * 1024;
// A chunk's size line with its extensions, and the trailer section after the
// last chunk: both are buffered whole before the parser can take them.
constexpr std::size_t CHUNK_LINE_LIMIT = 4 * 1024;
constexpr std::size_t TRAILER_LIMIT = 64 * 1024;
// After a refusal the connection is closed, but only once what the client
// still sends has been read (up to these bounds): closing with unread input
// makes the kernel reset the connection, and the client may lose the answer.
constexpr std::size_t LINGER_BYTES = 1024 * 1024;
constexpr auto LINGER_TIME = std::chrono::seconds(1);
constexpr std::string_view HTTP2_PREFACE = "PRI * HTTP/2.0\r\n";
constexpr std::string_view VARY_NAMES =
    "origin, access-control-request-method, access-control-request-headers";

Method to_method(bhttp::verb verb) {
  switch (verb) {
    case bhttp::verb::get: return Method::Get;
    case bhttp::verb::head: return Method::Head;
    case bhttp::verb::post: return Method::Post;
    case bhttp::verb::put: return Method::Put;
    case bhttp::verb::delete_: return Method::Delete;
    case bhttp::verb::patch: return Method::Patch;
    case bhttp::verb::options: return Method::Options;
    default: return Method::Other;
  }
}

Request to_request(const bhttp::request<bhttp::empty_body>& head) {
  Request req;
  req.method = to_method(head.method());
  const RequestTarget target = split_target(head.target());
  req.path = std::string(target.path);
  if (target.query) req.query = std::string(*target.query);
  for (const auto& field : head)
    req.headers.emplace_back(text::ascii_lowercase(field.name_string()), field.value());
  // RFC 9112 §3.2.2: an absolute-form target's authority replaces the Host.
  if (target.authority) {
    for (auto& [name, value] : req.headers)
      if (name == "host") value = std::string(*target.authority);
  }
  return req;
}

// RFC 9112 §3.2, §6.1, §6.3: the head must say unambiguously where the body
// ends, or the bytes after it could be taken for another request.
bool framing_is_sound(const bhttp::request<bhttp::empty_body>& head) {
  std::size_t hosts = 0, codings = 0, lengths = 0;
  bool chunked_only = true;
  for (const auto& field : head) {
    if (field.name() == bhttp::field::host) {
      ++hosts;
    } else if (field.name() == bhttp::field::content_length) {
      ++lengths;
    } else if (field.name() == bhttp::field::transfer_encoding) {
      ++codings;
      chunked_only = chunked_only && beast::iequals(field.value(), "chunked");
    }
  }
  if (hosts > 1 || (head.version() == 11 && hosts == 0)) return false;
  if (codings == 0) return true;
  // Only "chunked" is understood, only alone, never beside a length, and
  // never from an HTTP/1.0 client.
  return codings == 1 && chunked_only && lengths == 0 && head.version() == 11;
}

// Errors of Beast's parser are the client's faults; the others (end of
// stream, a socket error) mean the client is gone.
bool is_parser_refusal(const beast::error_code& ec) {
  static const auto& parser_errors = bhttp::make_error_code(bhttp::error::bad_method).category();
  return ec.category() == parser_errors && ec != bhttp::error::end_of_stream &&
         ec != bhttp::error::partial_message;
}

// Waiting for more of a chunked body: `pending` is what the parser left,
// starting at a chunk's closing CRLF or at a size line. True when the size
// line, or the last chunk's trailer section, has grown past its bound.
bool chunk_framing_too_long(std::string_view pending) {
  const std::size_t start = pending.starts_with("\r\n") ? 2 : 0;
  const auto line_end = pending.find("\r\n", start);
  if (line_end == std::string_view::npos) return pending.size() - start > CHUNK_LINE_LIMIT;
  // A whole size line with more wanted: the last chunk, awaiting its trailer.
  return line_end - start > CHUNK_LINE_LIMIT || pending.size() - (line_end + 2) > TRAILER_LIMIT;
}

// The bytes of the fields after the first `skip` (a chunked body's trailer).
std::size_t field_bytes_after(const bhttp::fields& fields, std::size_t skip) {
  std::size_t bytes = 0, index = 0;
  for (const auto& field : fields)
    if (index++ >= skip) bytes += field.name_string().size() + field.value().size() + 4;
  return bytes;
}

// How the CORS layer decorates a reply.
enum class Decoration { Normal, Preflight, Refused };

Reply refusal(CallerVerdict verdict) {
  return error_response(403, verdict == CallerVerdict::ForeignHost ? "Host not allowed."
                                                                   : "Origin not allowed.");
}

// The status line and headers, written by hand: cheaper than a Beast
// message for replies that are small and frequent.
void serialize_head(std::string& out, unsigned version, const Reply& reply, Decoration how,
                    std::uint64_t content_length, bool keep_alive) {
  out.clear();
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(reply.status);
  out += ' ';
  out += bhttp::obsolete_reason(static_cast<bhttp::status>(reply.status));
  out += "\r\n";
  for (const auto& [name, value] : reply.headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (how == Decoration::Normal) {
    out += "access-control-allow-origin: *\r\naccess-control-expose-headers: *\r\n";
  } else if (how == Decoration::Preflight) {
    out += "access-control-allow-origin: *\r\naccess-control-allow-methods: *\r\n"
           "access-control-allow-headers: *\r\n";
  }
  out += "vary: ";
  out += VARY_NAMES;
  out += "\r\ncontent-length: ";
  out += std::to_string(content_length);
  if (version == 10 && keep_alive) out += "\r\nconnection: keep-alive";
  if (version == 11 && !keep_alive) out += "\r\nconnection: close";
  out += "\r\n\r\n";
}

// What every connection reads and none changes.
struct Served {
  Router router;
  std::vector<std::string> extra_origins;  // admitted beside the app's origin
};

using HeadParser = bhttp::request_parser<bhttp::empty_body>;

// What the layer makes of a request before reading its body: the route
// whose handler answers it, or (no route) the layer's own answer.
struct Dispatch {
  const Route* route = nullptr;
  Reply reply;
  Decoration decoration = Decoration::Normal;
};

Dispatch layer_answer(Reply reply, Decoration how = Decoration::Normal) {
  return {nullptr, std::move(reply), how};
}

// The route of the method and path, its parameters put into `req`; else 405
// with the methods the path has, 400 for a parameter that is no UTF-8, or 404.
Dispatch route_request(Request& req, const Router& router) {
  auto match = router.match(req.method, req.path);
  if (auto* found = std::get_if<RouteMatch>(&match)) {
    req.params = std::move(found->params);
    return {found->route, {}, Decoration::Normal};
  }
  if (auto* wrong = std::get_if<WrongMethod>(&match)) {
    Reply reply = empty_reply(405);
    reply.headers.emplace_back("allow", wrong->allow);
    return layer_answer(std::move(reply));
  }
  if (auto* bad = std::get_if<BadParameter>(&match))
    return layer_answer(plain_rejection(400, bad->reason));
  return layer_answer(empty_reply(404));
}

// The caller checks and the preflight answer come before routing.
Dispatch dispatch_request(Request& req, const Served& served) {
  const auto verdict = judge_caller(
      CallerHeaders{req.header("origin"), req.header("host"), req.header("sec-fetch-site"),
                    req.header("sec-fetch-mode"), req.header("sec-fetch-dest")},
      served.extra_origins);
  if (verdict != CallerVerdict::Allowed) return layer_answer(refusal(verdict), Decoration::Refused);
  if (req.method == Method::Options) return layer_answer(empty_reply(200), Decoration::Preflight);
  return route_request(req, served.router);
}

Reply form_type_refusal(forms::MultipartTypeError error) {
  if (error == forms::MultipartTypeError::NotMultipart)
    return plain_rejection(415, "Expected request with `Content-Type: multipart/form-data`");
  return plain_rejection(400, "Invalid `boundary` for `multipart/form-data` request");
}

// The collector of a form route's body. A body that is no multipart form
// gets the layer's refusal in place of the route.
std::optional<forms::FormCollector> open_form(Dispatch& dispatch, const Request& req) {
  if (!dispatch.route || dispatch.route->body != BodyPolicy::Form) return std::nullopt;
  auto collector =
      forms::collect_form(dispatch.route->form, req.header("content-type").value_or(""));
  if (collector) return std::move(*collector);
  dispatch = layer_answer(form_type_refusal(collector.error()));
  return std::nullopt;
}

// The route's handler answers; a handler that throws gets a bare 500.
asio::awaitable<Reply> answer(Dispatch& dispatch, Request& req) {
  if (!dispatch.route) co_return std::move(dispatch.reply);
  Reply reply;
  try {
    reply = co_await dispatch.route->handler(req);
  } catch (...) {
    reply = empty_reply(500);
  }
  co_return reply;
}

class Connection {
 public:
  Connection(tcp::socket socket, std::shared_ptr<const Served> served)
      : socket_(std::move(socket)), served_(std::move(served)) {
    buffer_.reserve(READ_BUFFER_RESERVE);
  }

  asio::awaitable<void> run() {
#ifndef KORVELLA_NO_PEER_CHECK
    // Another account's program is answered before anything it sent is read.
    if (!peer_is_same_user(socket_.native_handle())) {
      Reply refused = error_response(403, "Caller not allowed.");
      co_await refuse(std::move(refused));
      co_return;
    }
#endif
    while (co_await serve_one()) {
    }
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

 private:
  // Serves one request; false when the connection is to be closed.
  asio::awaitable<bool> serve_one() {
    HeadParser head_parser;
    if (!co_await read_head(head_parser)) co_return false;
    Request req = to_request(head_parser.get());
    keep_alive_ = head_parser.get().keep_alive();
    Dispatch dispatch = dispatch_request(req, *served_);
    std::optional<forms::FormCollector> collector = open_form(dispatch, req);
    if (!co_await receive_body(head_parser, dispatch.route, req, collector)) co_return false;
    if (collector) req.form = std::move(*collector).finish();
    Reply reply = co_await answer(dispatch, req);
    // Spool files the handler did not take over are gone before the client
    // hears back.
    req.form.reset();
    co_return co_await write_reply(std::move(reply), dispatch.decoration,
                                   req.method == Method::Head);
  }

  // Reads the next request head: HTTP/1.0 or 1.1, framed soundly. False when
  // the connection is to be closed; a client at fault has been refused.
  asio::awaitable<bool> read_head(HeadParser& parser) {
    if (!co_await skip_empty_lines()) co_return false;
    parser.body_limit(boost::none);
    parser.header_limit(HEADER_LIMIT);
    auto [ec, n] = co_await bhttp::async_read_header(socket_, buffer_, parser, use_tuple);
    (void)n;
    if (ec) {
      // The HTTP/2 preface is not refused as a bad HTTP/1 request: it is
      // not one, and gets no HTTP/1 answer.
      if (is_parser_refusal(ec) && !buffered().starts_with(HTTP2_PREFACE))
        co_await refuse_bad_request();
      co_return false;
    }
    // The parser takes HTTP/1.0 and 1.1 alone.
    const auto& head = parser.get();
    version_ = head.version();
    if (!framing_is_sound(head)) {
      co_await refuse_bad_request();
      co_return false;
    }
    co_return true;
  }

  // Reads the body, if any, as the route wants it: whole into the request,
  // into the form's collector, or dropped. False when the connection is to
  // be closed without an answer from the route.
  asio::awaitable<bool> receive_body(HeadParser& head_parser, const Route* route, Request& req,
                                     std::optional<forms::FormCollector>& collector) {
    if (head_parser.is_done()) co_return true;
    const auto& head = head_parser.get();
    const bool expects_continue = beast::iequals(head[bhttp::field::expect], "100-continue");
    if (!route && expects_continue) {
      // The client waits for our word before sending the body: refuse
      // without reading it, and close instead of draining.
      keep_alive_ = false;
      co_return true;
    }
    const bool chunked = head_parser.chunked();
    const std::size_t head_fields =
        static_cast<std::size_t>(std::distance(head.begin(), head.end()));
    if (expects_continue && !co_await send_continue()) co_return false;
    bhttp::request_parser<bhttp::buffer_body> body_parser{std::move(head_parser)};
    body_parser.body_limit(boost::none);
    const BodyPolicy policy = route ? route->body : BodyPolicy::Ignore;
    auto end = co_await read_body(body_parser, chunked, [&](std::string_view chunk) {
      if (policy == BodyPolicy::Whole)
        req.body.append(chunk);
      else if (policy == BodyPolicy::Form)
        collector->feed(chunk);
    });
    if (end == BodyEnd::Complete && chunked &&
        field_bytes_after(body_parser.get(), head_fields) > TRAILER_LIMIT)
      end = BodyEnd::Malformed;
    // A client gone mid-body, or one whose body cannot be framed, gets no
    // handler: the collector's spool files go with the request.
    if (end == BodyEnd::Malformed) co_await refuse_bad_request();
    co_return end == BodyEnd::Complete;
  }

  asio::awaitable<bool> send_continue() {
    static constexpr std::string_view line = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] =
        co_await asio::async_write(socket_, asio::buffer(line.data(), line.size()), use_tuple);
    (void)n;
    co_return !ec;
  }

  // Before a request line, RFC 9112 §2.2 lets a client send empty lines
  // (some send a CRLF after a body); they are dropped. False when the client
  // is gone.
  asio::awaitable<bool> skip_empty_lines() {
    for (;;) {
      std::string_view data = buffered();
      std::size_t skip = 0;
      while (skip < data.size()) {
        if (data[skip] == '\n')
          skip += 1;
        else if (data.substr(skip).starts_with("\r\n"))
          skip += 2;
        else
          break;
      }
      buffer_.consume(skip);
      data.remove_prefix(skip);
      // A lone CR may yet be the start of an empty line.
      if (!data.empty() && data != "\r") co_return true;
      if (!co_await read_more()) co_return false;
    }
  }

  std::string_view buffered() const {
    return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
  }

  asio::awaitable<bool> read_more() {
    auto space = buffer_.prepare(beast::read_size(buffer_, READ_BUFFER_RESERVE));
    auto [ec, n] = co_await socket_.async_read_some(space, use_tuple);
    if (ec) co_return false;
    buffer_.commit(n);
    co_return true;
  }

  enum class BodyEnd { Complete, Gone, Malformed };

  // Reads the body through the parser in BODY_CHUNK pieces. The reading is
  // our own (not Beast's read operations) so that what a chunked body keeps
  // buffered can be bounded.
  template <class Sink>
  asio::awaitable<BodyEnd> read_body(bhttp::request_parser<bhttp::buffer_body>& parser,
                                     bool chunked, Sink sink) {
    if (!chunk_) chunk_ = std::make_unique<char[]>(BODY_CHUNK);
    auto bound_line = [](std::uint64_t, beast::string_view extensions, beast::error_code& ec) {
      if (extensions.size() > CHUNK_LINE_LIMIT) ec = bhttp::error::bad_chunk_extension;
    };
    parser.on_chunk_header(bound_line);
    parser.eager(true);
    while (!parser.is_done()) {
      parser.get().body().data = chunk_.get();
      parser.get().body().size = BODY_CHUNK;
      beast::error_code ec;
      std::size_t used = 0;
      if (buffer_.size() != 0) {
        used = parser.put(buffer_.data(), ec);
        buffer_.consume(used);
      }
      const std::size_t got = BODY_CHUNK - parser.get().body().size;
      if (got) sink(std::string_view(chunk_.get(), got));
      if (parser.is_done() || ec == bhttp::error::need_buffer) continue;
      if (ec && ec != bhttp::error::need_more) co_return BodyEnd::Malformed;
      if (!ec && used != 0) continue;
      if (chunked && chunk_framing_too_long(buffered())) co_return BodyEnd::Malformed;
      if (!co_await read_more()) co_return BodyEnd::Gone;
    }
    co_return BodyEnd::Complete;
  }

  // Whatever the parser refuses, and whatever the framing leaves unclear.
  asio::awaitable<void> refuse_bad_request() {
    Reply reply = plain_rejection(400, "Bad Request");
    co_await refuse(std::move(reply));
  }

  // Answers and ends the connection: the client's further input is read and
  // dropped for a moment first.
  asio::awaitable<void> refuse(Reply reply) {
    keep_alive_ = false;
    co_await write_reply(std::move(reply), Decoration::Normal, false);
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(socket_.get_executor(), LINGER_TIME);
    co_await (discard_input() || timer.async_wait(use_tuple));
    socket_.close(ignored);
  }

  asio::awaitable<void> discard_input() {
    std::size_t total = 0;
    while (total < LINGER_BYTES) {
      auto space = buffer_.prepare(beast::read_size(buffer_, READ_BUFFER_RESERVE));
      auto [ec, n] = co_await socket_.async_read_some(space, use_tuple);
      if (ec) co_return;
      total += n;
    }
  }

  asio::awaitable<bool> write_reply(Reply reply, Decoration decoration, bool head_request) {
    auto* file = std::get_if<FileBody>(&reply.body);
    auto* text = std::get_if<std::string>(&reply.body);
    serialize_head(head_, version_, reply, decoration, file ? file->size : text->size(),
                   keep_alive_);
    if (text) {
      // Header and body leave in one write.
      std::array<asio::const_buffer, 2> buffers{
          asio::buffer(head_), asio::buffer(*text, head_request ? 0 : text->size())};
      auto [ec, n] = co_await asio::async_write(socket_, buffers, use_tuple);
      (void)n;
      co_return !ec && keep_alive_;
    }
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(head_), use_tuple);
    (void)n;
    if (ec) co_return false;
    if (head_request) co_return keep_alive_;
    co_return co_await send_file(*file) && keep_alive_;
  }

  // The kernel copies the file straight to the socket.
  asio::awaitable<bool> send_file(const FileBody& file) {
    socket_.native_non_blocking(true);
    off_t offset = 0;
    const auto size = static_cast<off_t>(file.size);
    while (offset < size) {
      const auto want = static_cast<std::size_t>(std::min<off_t>(size - offset, off_t{1} << 30));
      const ssize_t sent = platform::retry_on_eintr(
          [&] { return ::sendfile(socket_.native_handle(), file.fd.get(), &offset, want); });
      if (sent > 0) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, use_tuple);
        if (ec) co_return false;
        continue;
      }
      // An error, or the file shrank: the promised length cannot be kept.
      co_return false;
    }
    co_return true;
  }

  tcp::socket socket_;
  std::shared_ptr<const Served> served_;
  beast::flat_buffer buffer_;
  std::unique_ptr<char[]> chunk_;
  std::string head_;
  bool keep_alive_ = true;
  unsigned version_ = 11;
};

// Each connection holds a descriptor, and the default soft limit (1024)
// would stop the service at about a thousand idle connections; the hard
// limit is what the system grants this process.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

bool is_transient_accept_error(const beast::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec.value() == ENFILE || ec == asio::error::connection_reset ||
         ec == asio::error::interrupted;
}

}  // namespace

struct HttpServer::State {
  std::shared_ptr<const Served> served;
  Runtime& runtime;
  asio::io_context& accept_context;
  tcp::acceptor acceptor;

  State(Router r, std::vector<std::string> extra_origins, Runtime& rt)
      : served(std::make_shared<const Served>(Served{std::move(r), std::move(extra_origins)})),
        runtime(rt),
        accept_context(rt.next_context()),
        acceptor(accept_context) {}
};

HttpServer::HttpServer(Router router, Runtime& runtime, std::vector<std::string> extra_origins)
    : state_(std::make_shared<State>(std::move(router), std::move(extra_origins), runtime)) {}

HttpServer::~HttpServer() {
  beast::error_code ignored;
  state_->acceptor.close(ignored);
}

Result<void> HttpServer::listen(std::string_view host, std::uint16_t port, int backlog) {
  raise_open_file_limit();
  beast::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return std::error_code(ec);
  const tcp::endpoint endpoint{address, port};
  auto& acceptor = state_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
#ifndef _WIN32
  // On POSIX this only lets a restart bind over connections of the previous
  // run still in TIME_WAIT; a second listener is refused all the same.
  // (Windows' SO_REUSEADDR would allow that hijack, so it stays off there.)
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(backlog, ec);
  if (!ec) return {};
  beast::error_code ignored;
  acceptor.close(ignored);
  return std::error_code(ec);
}

std::uint16_t HttpServer::port() const noexcept {
  beast::error_code ec;
  const auto endpoint = state_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

std::error_code HttpServer::serve() {
  std::promise<std::error_code> done;
  auto result = done.get_future();
  auto state = state_;
  auto accept_loop = [state]() -> asio::awaitable<std::error_code> {
    for (;;) {
      auto& target = state->runtime.next_context();
      auto [ec, socket] = co_await state->acceptor.async_accept(target, use_tuple);
      if (ec) {
        if (!is_transient_accept_error(ec)) co_return ec;
        // Out of descriptors or similar: give the system a moment, go on.
        asio::steady_timer pause(state->accept_context, std::chrono::milliseconds(100));
        co_await pause.async_wait(use_tuple);
        continue;
      }
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto connection = std::make_shared<Connection>(std::move(socket), state->served);
      auto executor = target.get_executor();
      asio::co_spawn(
          executor, [connection]() { return connection->run(); }, [](std::exception_ptr) {});
    }
  };
  asio::co_spawn(state->accept_context, accept_loop(),
                 [&done](std::exception_ptr e, std::error_code ec) {
                   if (e) ec = std::make_error_code(std::errc::io_error);
                   done.set_value(ec);
                 });
  return result.get();
}

}  // namespace korvella::http
