#pragma once
// Who may call the service. Browsers attach an Origin to cross-origin calls
// and a Host to every call; a page elsewhere on the web, a page that another
// local account serves on a loopback port, or a DNS-rebinding page posing as
// same-origin, is refused before routing.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "result.hpp"

namespace korvella::http {

// The desktop page's origin, or one of `extra_origins`, each matched byte for
// byte. Any port of a loopback host is not enough: another account on the
// machine can serve a page there. An extra entry that is not an origin
// (check_origin_form) admits nothing.
bool is_allowed_origin(std::string_view origin,
                       std::span<const std::string> extra_origins = {}) noexcept;

// Whether `origin` can ever equal a browser's Origin header:
// scheme://host[:port] in lower case, without the scheme's default port, path,
// query or user name. Otherwise why not, as a sentence.
Result<void, std::string> check_origin_form(std::string_view origin);

// 127.0.0.1, localhost or [::1], with any port.
bool is_allowed_host(std::string_view host) noexcept;

enum class CallerVerdict { Allowed, ForeignOrigin, ForeignHost };

// Requests without an Origin (local programs) or without a Host (HTTP/1.0)
// are not judged on the missing header.
CallerVerdict judge_caller(std::optional<std::string_view> origin,
                           std::optional<std::string_view> host,
                           std::span<const std::string> extra_origins = {}) noexcept;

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
CallerVerdict judge_caller(const CallerHeaders& caller,
                           std::span<const std::string> extra_origins = {}) noexcept;

}  // namespace korvella::http
