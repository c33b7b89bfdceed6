#pragma once
// The plain request and reply that handlers see. The HTTP layer (Beast)
// stays behind http_server.cpp; nothing here pulls it in.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "forms/form.hpp"
#include "platform/unique_fd.hpp"

namespace korvella::http {

enum class Method { Get, Head, Post, Put, Delete, Patch, Options, Other };

struct Request {
  Method method = Method::Get;
  std::string path;                  // as sent, before any '?'
  std::optional<std::string> query;  // raw text after '?', when there was one
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::vector<std::pair<std::string, std::string>> params;   // path parameters, percent-decoded
  std::string body;                                          // routes that read the body whole
  std::optional<forms::Form> form;                           // routes that read a multipart form

  std::optional<std::string_view> header(std::string_view lower_name) const;
  std::string_view param(std::string_view name) const;
};

// An open file to send as the body; closed with the reply.
struct FileBody {
  platform::UniqueFd fd;
  std::uint64_t size = 0;
};

struct Reply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::variant<std::string, FileBody> body;

  Reply() = default;
  Reply(unsigned s, std::vector<std::pair<std::string, std::string>> h, std::string b)
      : status(s), headers(std::move(h)), body(std::move(b)) {}
};

// How the layer treats a route's request body before the handler runs.
enum class BodyPolicy {
  Ignore,  // read and dropped
  Whole,   // read into Request::body, without a size limit
  Form,    // multipart/form-data read into Request::form by the route's FormSpec
};

using Handler = std::function<boost::asio::awaitable<Reply>(Request&)>;

struct Route {
  Method method = Method::Get;
  std::string path;  // template: literal segments and {name} parameters
  Handler handler;
  BodyPolicy body = BodyPolicy::Ignore;
  forms::FormSpec form = {};
};

}  // namespace korvella::http
