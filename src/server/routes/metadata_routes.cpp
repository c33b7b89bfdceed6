/*
 * Serves the two YouTube lookup routes through one coroutine, handle_lookup; the routes differ
 * only in how yt-dlp's document is read and in their refusal texts. A request passes four checks
 * in order. The query must yield a url, and the url must yield a video id. yt-dlp must return a
 * document for the canonical address built from that id, and the reader must turn that document
 * into a value. The first failure ends the request, and success answers 200 with the reader's
 * JSON.
 */
#include "routes/metadata_routes.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/reply.hpp"
#include "routes/routes.hpp"
#include "youtube/metadata_lookup.hpp"
#include "youtube/url_query.hpp"
#include "youtube/video_id.hpp"
#include "youtube/video_metadata.hpp"

namespace korvella::routes {
namespace {

constexpr std::string_view METADATA_PARSE_FAILED_MESSAGE = "Failed to parse video info.";

// What tells the two lookups apart: their reader of yt-dlp's document and
// the messages of their refusals.
template <class Read>
struct Lookup {
  Read read;
  std::string_view invalid_url;
  std::string_view fetch_failed;
};

// The status shows which step failed: 400 for a bad query, a bad id or a failed fetch, and 500
// only when a document came back but could not be read.
template <class Read>
boost::asio::awaitable<http::Reply> handle_lookup(ServiceState state, const http::Request& req,
                                                  std::chrono::seconds limit, Lookup<Read> lookup) {
  std::optional<std::string_view> raw;
  // An absent query stays absent rather than becoming an empty string; extract_url_query decides
  // what either case means.
  if (req.query) raw = *req.query;
  const auto query = youtube::extract_url_query(raw);
  if (!query) co_return http::plain_rejection(400, query.error());

  // The id is taken from the url the query carried, and only the id travels on from here.
  const std::optional<std::string> video_id = youtube::extract_video_id(query->url);
  if (!video_id) co_return http::error_response(400, lookup.invalid_url);

  // yt-dlp's own text and standard error are dropped: the client gets fixed
  // messages.
  const auto document = co_await youtube::fetch_metadata(
      state.ytdlp_path, youtube::canonical_video_url(*video_id), limit);
  if (!document) co_return http::error_response(400, lookup.fetch_failed);

  const auto value = lookup.read(*document, *video_id);
  if (!value) co_return http::error_response(500, METADATA_PARSE_FAILED_MESSAGE);
  co_return http::json_reply(200, *value);
}

}  // namespace

boost::asio::awaitable<http::Reply> handle_youtube_info(ServiceState state,
                                                        const http::Request& req,
                                                        std::chrono::seconds limit) {
  return handle_lookup(
      std::move(state), req, limit,
      Lookup{youtube::read_video_info, "Please provide a valid YouTube video URL.",
             "Could not retrieve YouTube video information. The video may be unavailable or "
             "region-locked."});
}

boost::asio::awaitable<http::Reply> handle_youtube_formats(ServiceState state,
                                                           const http::Request& req,
                                                           std::chrono::seconds limit) {
  return handle_lookup(
      std::move(state), req, limit,
      Lookup{youtube::read_format_list, "Invalid YouTube URL.", "Could not fetch video formats."});
}

http::Route youtube_info_route(const ServiceState& state) {
  // The lambda holds its own copy of the state, and each request passes a further copy to the
  // handler by value.
  return {http::Method::Get, "/youtube/info", [state](http::Request& req) {
            return handle_youtube_info(state, req, tools::METADATA_TIMEOUT);
          }};
}

http::Route youtube_formats_route(const ServiceState& state) {
  return {http::Method::Get, "/youtube/formats", [state](http::Request& req) {
            return handle_youtube_formats(state, req, tools::METADATA_TIMEOUT);
          }};
}

}  // namespace korvella::routes
