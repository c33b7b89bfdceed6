#include "http/origin_policy.hpp"

#include <algorithm>

#include "http/app_origin.hpp"
#include "text/ascii.hpp"

namespace korvella::http {
namespace {

using text::ascii_iequals;

using text::is_ascii_digit;
using text::is_ascii_lower;
using text::is_ascii_upper;

// Between one and five digits, so the sum cannot overflow; "65536" fails only on the final range
// test. Leading zeros pass here ("08080" is 8080); origin_fault refuses them separately.
bool is_port(std::string_view digits) noexcept {
  if (digits.empty() || digits.size() > 5) return false;
  unsigned value = 0;
  for (char c : digits) {
    if (!is_ascii_digit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

// "host" or "host:port" with a loopback host.
bool is_loopback_authority(std::string_view authority) noexcept {
  std::string_view host = authority;
  // A bracketed IPv6 host keeps its brackets, so it is compared against "[::1]"; "[::1]:8080"
  // passes, while "[::1]x" fails the rest check.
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

constexpr const char* NOT_AN_ORIGIN =
    "an origin is scheme://host[:port], e.g. http://127.0.0.1:5173";
constexpr const char* HAS_A_PATH = "an origin ends after the host or port: no \"/\", path or query";
constexpr const char* NOT_LOWER_CASE = "a browser sends an origin in lower case";
constexpr const char* DEFAULT_PORT = "a browser leaves out the scheme's default port";
constexpr const char* BAD_PORT = "the port is a number from 0 to 65535 without leading zeros";

enum class Chars { Fine, UpperCase, Invalid };

// Letters as a browser serializes them: lower case. `other` names what the
// part allows beside its letters (a-z, or a-f in hex) and digits.
Chars judge_chars(std::string_view part, bool hex, std::string_view other) noexcept {
  bool upper = false;
  for (char c : part) {
    const char lower = text::ascii_lower(c);
    const bool letter = hex ? (lower >= 'a' && lower <= 'f') : is_ascii_lower(lower);
    if (!letter && !is_ascii_digit(c) && other.find(c) == std::string_view::npos)
      return Chars::Invalid;
    upper = upper || is_ascii_upper(c);
  }
  return upper ? Chars::UpperCase : Chars::Fine;
}

bool is_default_port(std::string_view scheme, std::string_view port) noexcept {
  if (scheme == "http" || scheme == "ws") return port == "80";
  if (scheme == "https" || scheme == "wss") return port == "443";
  return scheme == "ftp" && port == "21";
}

// Why `origin` cannot be a browser's Origin header, or nothing.
const char* origin_fault(std::string_view origin) noexcept {
  const auto separator = origin.find("://");
  // A separator at position 0 means an empty scheme, as in "://host".
  if (separator == std::string_view::npos || separator == 0) return NOT_AN_ORIGIN;
  const std::string_view scheme = origin.substr(0, separator);
  std::string_view authority = origin.substr(separator + 3);
  if (authority.find_first_of("/?#") != std::string_view::npos) return HAS_A_PATH;

  std::string_view host = authority, port;
  bool has_port = false;
  Chars host_chars = Chars::Invalid;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    // close == 1 is the empty "[]".
    if (close == std::string_view::npos || close == 1) return NOT_AN_ORIGIN;
    host = authority.substr(1, close - 1);
    host_chars = judge_chars(host, true, ":.");
    const auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return NOT_AN_ORIGIN;
      has_port = true;
      port = rest.substr(1);
    }
  } else {
    const auto colon = authority.find(':');
    // Without a colon, substr(0, npos) takes the whole authority as the host.
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port = authority.substr(colon + 1);
    }
    host_chars = host.empty() ? Chars::Invalid : judge_chars(host, false, "-._");
  }
  // scheme.front() is safe because the separator was found past position 0.
  const Chars scheme_chars =
      is_ascii_digit(scheme.front()) ? Chars::Invalid : judge_chars(scheme, false, "+-.");
  if (scheme_chars == Chars::Invalid || host_chars == Chars::Invalid) return NOT_AN_ORIGIN;
  if (has_port && (!is_port(port) || (port.size() > 1 && port.front() == '0'))) return BAD_PORT;
  if (scheme_chars == Chars::UpperCase || host_chars == Chars::UpperCase) return NOT_LOWER_CASE;
  if (has_port && is_default_port(scheme, port)) return DEFAULT_PORT;
  return nullptr;
}

}  // namespace

bool is_allowed_origin(std::string_view origin,
                       std::span<const std::string> extra_origins) noexcept {
  if (origin == APP_ORIGIN) return true;
  // The Origin header is checked for form before the lookup, so a malformed entry in
  // extra_origins, needing byte equality, can never match. The app origin bypasses the check.
  if (extra_origins.empty() || origin_fault(origin)) return false;
  return std::find(extra_origins.begin(), extra_origins.end(), origin) != extra_origins.end();
}

Result<void, std::string> check_origin_form(std::string_view origin) {
  if (const char* fault = origin_fault(origin)) return std::string(fault);
  return {};
}

// The Host header is judged by the same loopback test as a port-qualified authority.
bool is_allowed_host(std::string_view host) noexcept { return is_loopback_authority(host); }

CallerVerdict judge_caller(std::optional<std::string_view> origin,
                           std::optional<std::string_view> host,
                           std::span<const std::string> extra_origins) noexcept {
  // Host is judged before Origin, so a request failing both is reported as ForeignHost.
  if (host && !is_allowed_host(*host)) return CallerVerdict::ForeignHost;
  if (origin && !is_allowed_origin(*origin, extra_origins)) return CallerVerdict::ForeignOrigin;
  return CallerVerdict::Allowed;
}

CallerVerdict judge_caller(const CallerHeaders& caller,
                           std::span<const std::string> extra_origins) noexcept {
  const auto verdict = judge_caller(caller.origin, caller.host, extra_origins);
  if (verdict != CallerVerdict::Allowed) return verdict;
  // A missing Sec-Fetch-Site reads as empty and, like "same-origin" or "none", is allowed without
  // further checks.
  const auto site = caller.fetch_site.value_or("");
  if (!ascii_iequals(site, "cross-site") && !ascii_iequals(site, "same-site")) return verdict;
  if (caller.origin) return verdict;  // allowed above
  // Only a top-level document navigation passes; a cross-site request with destination "image" and
  // no Origin is refused as ForeignOrigin.
  const bool navigation = ascii_iequals(caller.fetch_mode.value_or(""), "navigate") &&
                          ascii_iequals(caller.fetch_dest.value_or(""), "document");
  return navigation ? verdict : CallerVerdict::ForeignOrigin;
}

}  // namespace korvella::http
