#pragma once
// GET /youtube/info and GET /youtube/formats: the video lookup inside the
// request, under a time limit.
#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "http/http_types.hpp"
#include "service_state.hpp"
#include "tools/runners.hpp"

namespace korvella::routes {

// The handlers. The routes always pass METADATA_TIMEOUT; `limit` is there for
// tests. A query without exactly one "url" pair gets the HTTP layer's
// plain-text 400; every other failure an ErrorBody.
boost::asio::awaitable<http::Reply> handle_youtube_info(
    ServiceState state, const http::Request& req,
    std::chrono::seconds limit = tools::METADATA_TIMEOUT);
boost::asio::awaitable<http::Reply> handle_youtube_formats(
    ServiceState state, const http::Request& req,
    std::chrono::seconds limit = tools::METADATA_TIMEOUT);

}  // namespace korvella::routes
