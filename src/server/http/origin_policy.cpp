#include "http/origin_policy.hpp"

#include "http/app_origin.hpp"
#include "text/unicode_text.hpp"

namespace korvella::http {
namespace {

using text::ascii_iequals;

bool is_port(std::string_view digits) noexcept {
  if (digits.empty() || digits.size() > 5) return false;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

// "host" or "host:port" with a loopback host.
bool is_loopback_authority(std::string_view authority) noexcept {
  std::string_view host = authority;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    const auto rest = authority.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && is_port(rest.substr(1)))) return false;
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    if (!is_port(authority.substr(colon + 1))) return false;
  }
  return host == "127.0.0.1" || ascii_iequals(host, "localhost") || host == "[::1]";
}

}  // namespace

bool is_allowed_origin(std::string_view origin) noexcept {
  if (origin == APP_ORIGIN) return true;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.size() > scheme.size() && ascii_iequals(origin.substr(0, scheme.size()), scheme))
      return is_loopback_authority(origin.substr(scheme.size()));
  }
  return false;
}

bool is_allowed_host(std::string_view host) noexcept { return is_loopback_authority(host); }

CallerVerdict judge_caller(std::optional<std::string_view> origin,
                           std::optional<std::string_view> host) noexcept {
  if (host && !is_allowed_host(*host)) return CallerVerdict::ForeignHost;
  if (origin && !is_allowed_origin(*origin)) return CallerVerdict::ForeignOrigin;
  return CallerVerdict::Allowed;
}

CallerVerdict judge_caller(const CallerHeaders& caller) noexcept {
  const auto verdict = judge_caller(caller.origin, caller.host);
  if (verdict != CallerVerdict::Allowed) return verdict;
  const auto site = caller.fetch_site.value_or("");
  if (!ascii_iequals(site, "cross-site") && !ascii_iequals(site, "same-site")) return verdict;
  if (caller.origin) return verdict;  // allowed above
  const bool navigation = ascii_iequals(caller.fetch_mode.value_or(""), "navigate") &&
                          ascii_iequals(caller.fetch_dest.value_or(""), "document");
  return navigation ? verdict : CallerVerdict::ForeignOrigin;
}

}  // namespace korvella::http
