#pragma once
// Who may call the service. Browsers attach an Origin to cross-origin calls
// and a Host to every call; a page elsewhere on the web (or a DNS-rebinding
// page posing as same-origin) is refused before routing.
#include <optional>
#include <string_view>

namespace korvella::http {

// The desktop page's origin, or http(s) on a loopback host with any port.
bool is_allowed_origin(std::string_view origin) noexcept;

// 127.0.0.1, localhost or [::1], with any port.
bool is_allowed_host(std::string_view host) noexcept;

enum class CallerVerdict { Allowed, ForeignOrigin, ForeignHost };

// Requests without an Origin (local programs) or without a Host (HTTP/1.0)
// are not judged on the missing header.
CallerVerdict judge_caller(std::optional<std::string_view> origin,
                           std::optional<std::string_view> host) noexcept;

// What a request says about where it comes from.
struct CallerHeaders {
  std::optional<std::string_view> origin;
  std::optional<std::string_view> host;  // the absolute-form target's authority when there is one
  std::optional<std::string_view> fetch_site;  // Sec-Fetch-Site
  std::optional<std::string_view> fetch_mode;  // Sec-Fetch-Mode
  std::optional<std::string_view> fetch_dest;  // Sec-Fetch-Dest
};

// As above, and: a browser sends no Origin with an <img>, <script> or
// similar GET of another site's page, but it does send Sec-Fetch-Site. Such
// a request from another site (cross-site or same-site) is refused as a
// foreign origin unless it carries an allowed Origin or is a top-level
// navigation (the user following a link, e.g. to a download).
CallerVerdict judge_caller(const CallerHeaders& caller) noexcept;

}  // namespace korvella::http
