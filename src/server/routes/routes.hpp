#pragma once
// The service's routes. Each route file builds its own entry: method, path
// template, how its body is read, and the handler.
#include "http/http_types.hpp"
#include "service_state.hpp"

namespace korvella::routes {

http::Route health_route();
http::Route convert_route(const ServiceState& state);
http::Route save_route();
http::Route download_route();
http::Route progress_route();
http::Route youtube_info_route(const ServiceState& state);
http::Route youtube_formats_route(const ServiceState& state);
http::Route youtube_convert_route(const ServiceState& state);
http::Route youtube_download_video_route(const ServiceState& state);
http::Route abort_route();

}  // namespace korvella::routes
