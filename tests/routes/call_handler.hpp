/*
 * Lets route tests call a handler directly, with no server. call_handler drives the handler
 * coroutine on its own io_context and returns its reply. The other helpers build a request with
 * one path parameter, and read a reply's string body or one header.
 */
#pragma once
// Runs a route's handler coroutine to its end on a private io_context.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "http/http_types.hpp"

namespace korvella::test {

inline http::Reply call_handler(const http::Route& route, http::Request& req) {
  boost::asio::io_context ctx;
  std::optional<http::Reply> out;
  std::exception_ptr failure;
  // The completion handler stores both the exception and the reply. ctx.run() only returns once
  // the coroutine has finished, so both are set by the next line.
  boost::asio::co_spawn(ctx, route.handler(req), [&](std::exception_ptr e, http::Reply r) {
    failure = e;
    out.emplace(std::move(r));
  });
  ctx.run();
  // An exception from the handler is rethrown here, before out is read.
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

inline http::Request with_param(std::string name, std::string value) {
  http::Request req;
  req.params.emplace_back(std::move(name), std::move(value));
  return req;
}

inline const std::string& body_text(const http::Reply& reply) {
  return std::get<std::string>(reply.body);
}

inline std::optional<std::string> reply_header(const http::Reply& reply,
                                               std::string_view lower_name) {
  // Names are compared exactly, so the caller must pass the name in the case the reply stores it.
  for (const auto& [name, value] : reply.headers)
    if (name == lower_name) return value;
  return std::nullopt;
}

}  // namespace korvella::test
