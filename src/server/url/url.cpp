/*
 * Parses an absolute URL in one pass over the cleaned input, using a state machine. Each step
 * reads one byte c, or kEof at the end, and may move p back so that the next state rereads the
 * same byte. Text gathers in buffer until a delimiter hands it on: to the user info, the host, the
 * port or one path segment in segments. The flags special, at_sign_seen, inside_brackets and
 * password_token_seen last across steps. The segments are joined into url.path only after the loop
 * ends, and href writes the parts back out in the same order.
 */
#include "url/url.hpp"

#include <cstddef>
#include <vector>

#include "text/ascii.hpp"
#include "text/unicode_text.hpp"
#include "url/host.hpp"
#include "url/percent_encoding.hpp"

namespace korvella::url {
namespace {

using detail::append_percent_encoded;
using detail::EncodeSet;

// The value of c once p reaches the end of the input.
constexpr int kEof = -1;

enum class State {
  scheme_start,
  scheme,
  special_authority_slashes,
  special_authority_ignore_slashes,
  path_or_authority,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

using text::is_ascii_alpha;
using text::is_ascii_digit;

// Every special scheme except "file" has a port here, and is_special_scheme depends on that.
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Accepts both "C:" and "C|"; the path state turns '|' into ':'.
bool is_windows_drive_letter(std::string_view s) noexcept {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_single_dot(std::string_view s) noexcept {
  // ascii_iequals lets "%2E" count as well as "%2e".
  return s == "." || text::ascii_iequals(s, "%2e");
}

bool is_double_dot(std::string_view s) noexcept {
  return s == ".." || text::ascii_iequals(s, ".%2e") || text::ascii_iequals(s, "%2e.") ||
         text::ascii_iequals(s, "%2e%2e");
}

// Leading and trailing C0 controls and spaces go, as do all tabs and line
// breaks. Bytes that are not UTF-8 become U+FFFD first, so a removed tab
// cannot join two stray bytes into a character.
std::string clean_input(std::string_view raw) {
  const std::string text = text::utf8_lossy(raw);
  // The trimming bytes are ASCII, so cutting the view byte by byte never splits a UTF-8 sequence.
  std::string_view view = text;
  while (!view.empty() && static_cast<unsigned char>(view.front()) <= 0x20) view.remove_prefix(1);
  while (!view.empty() && static_cast<unsigned char>(view.back()) <= 0x20) view.remove_suffix(1);
  std::string out;
  out.reserve(view.size());
  for (const char c : view)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

}  // namespace

bool is_special_scheme(std::string_view scheme) noexcept {
  return scheme == "file" || default_port(scheme).has_value();
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    // The "@" is written only when there is a username or a password.
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() >= 2 && path[0] == '/' && path[1] == '/') {
    // Without it, the empty first segment would read back as an authority.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<Url> parse_url(std::string_view raw) {
  const std::string input = clean_input(raw);
  // Signed, because several states move p backwards, by as much as the buffer's length.
  const auto n = static_cast<std::ptrdiff_t>(input.size());

  Url url;
  std::vector<std::string> segments;
  std::string buffer;
  bool special = false;
  bool at_sign_seen = false;
  // A ':' between "[" and "]" belongs to an IPv6 host and does not start the port.
  bool inside_brackets = false;
  // Lasts across several "@"s: only the first ':' in all the user info splits username from
  // password.
  bool password_token_seen = false;
  State state = State::scheme_start;

  // Drops the last segment, unless the only one is a file URL's drive letter.
  const auto shorten_path = [&] {
    // A file URL keeps its drive letter: "file:///C:/.." stays at "C:".
    if (url.scheme == "file" && segments.size() == 1 && segments[0].size() == 2 &&
        is_ascii_alpha(segments[0][0]) && segments[0][1] == ':')
      return;
    if (!segments.empty()) segments.pop_back();
  };

  for (std::ptrdiff_t p = 0;; ++p) {
    // The loop runs a step at p == n, so the state active at the end always sees kEof.
    const int c = p < n ? static_cast<unsigned char>(input[static_cast<std::size_t>(p)]) : kEof;
    // Looks one byte ahead without consuming it.
    const auto next_is = [&](char ch) {
      return p + 1 < n && input[static_cast<std::size_t>(p + 1)] == ch;
    };
    // A backslash acts as "/" only in special schemes.
    const bool ends_authority =
        c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\');

    switch (state) {
      case State::scheme_start:
        if (!is_ascii_alpha(c)) return std::nullopt;  // no scheme, and there is no base
        buffer.push_back(static_cast<char>(c));
        state = State::scheme;
        break;

      case State::scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(static_cast<char>(c));
        } else if (c == ':') {
          // The scheme is lower-cased only once the ':' has ended it.
          url.scheme = text::ascii_lowercase(buffer);
          buffer.clear();
          special = is_special_scheme(url.scheme);
          if (url.scheme == "file") {
            state = State::file;
          } else if (special) {
            state = State::special_authority_slashes;
          } else if (next_is('/')) {
            state = State::path_or_authority;
            // Consumes the '/' after ':'. path_or_authority then sees the next byte, and a second
            // '/' there means an authority.
            ++p;
          } else {
            // For example "mailto:x": everything after ':' is the path, with no host.
            url.opaque_path = true;
            state = State::opaque_path;
          }
        } else {
          return std::nullopt;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        // With "//", both slashes are consumed. Otherwise p steps back, so that the ignore state
        // rereads this byte.
        if (c == '/' && next_is('/'))
          ++p;
        else
          --p;
        break;

      case State::special_authority_ignore_slashes:
        // Any run of '/' and '\\' is skipped, and the first other byte is reread as authority.
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          // Only the last "@" ends the user info; earlier ones belong to it.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (const char b : buffer) {
            // Only the first ':' is a separator. Later ones are encoded into the password as
            // "%3A".
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_percent_encoded(password_token_seen ? url.password : url.username,
                                   static_cast<unsigned char>(b), EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (ends_authority) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = detail::parse_host(buffer, !special);
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::port;
        } else if (ends_authority) {
          // Steps back so that path_start sees the delimiter.
          --p;
          // Special schemes need a host; a non-special empty host goes on to parse_host.
          if (special && buffer.empty()) return std::nullopt;
          auto host = detail::parse_host(buffer, !special);
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::port:
        if (is_ascii_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (ends_authority) {
          if (!buffer.empty()) {
            // Overflow is checked at each digit, so "65536" fails at its last one. Leading zeros
            // pass: "0080" is 80.
            unsigned long value = 0;
            for (const char d : buffer) {
              value = value * 10 + static_cast<unsigned long>(d - '0');
              if (value > 65535) return std::nullopt;
            }
            const auto port = static_cast<std::uint16_t>(value);
            if (default_port(url.scheme) != port) url.port = port;
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return std::nullopt;
        }
        break;

      case State::file:
        // A file URL always gets a host, empty unless file_host finds one.
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (ends_authority) {
          --p;
          // The buffer is not cleared here. The path state rereads the delimiter and pushes "C:"
          // as the first segment.
          if (is_windows_drive_letter(buffer)) {
            // "file://C:/x": the drive letter is the path's first segment,
            // and the buffer carries it into the path state.
            state = State::path;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::path_start;
          } else {
            auto host = detail::parse_host(buffer, false);
            if (!host) return std::nullopt;
            if (*host == "localhost") host->clear();
            url.host = std::move(*host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::path_start:
        if (special) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query.emplace();
          state = State::query;
        } else if (c == '#') {
          url.fragment.emplace();
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path:
        // Each delimiter ends one segment, including an empty one between "//".
        if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          const bool slash = c == '/' || (special && c == '\\');
          if (is_double_dot(buffer)) {
            shorten_path();
            // With no slash after it, the ".." leaves an empty last segment: "/a/b/.." becomes
            // "/a/", while "/a/b/../c" becomes "/a/c".
            if (!slash) segments.emplace_back();
          } else if (is_single_dot(buffer)) {
            // A "." disappears. At the end it leaves an empty segment: "/a/." becomes "/a/".
            if (!slash) segments.emplace_back();
          } else {
            if (url.scheme == "file" && segments.empty() && is_windows_drive_letter(buffer))
              buffer[1] = ':';
            segments.push_back(std::move(buffer));
          }
          // Empties the moved-from buffer before the next segment.
          buffer.clear();
          if (c == '?') {
            url.query.emplace();
            state = State::query;
          } else if (c == '#') {
            url.fragment.emplace();
            state = State::fragment;
          }
        } else {
          // Each byte is encoded with the path set, so a space becomes "%20".
          append_percent_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::path);
        }
        break;

      case State::opaque_path:
        if (c == '?') {
          url.query.emplace();
          state = State::query;
        } else if (c == '#') {
          url.fragment.emplace();
          state = State::fragment;
        } else if (c != kEof) {
          // An opaque path goes straight into url.path and is never split into segments.
          append_percent_encoded(url.path, static_cast<unsigned char>(c), EncodeSet::c0_control);
        }
        break;

      case State::query:
        if (c == '#') {
          url.fragment.emplace();
          state = State::fragment;
        } else if (c != kEof) {
          // Special schemes also encode "'" in the query.
          append_percent_encoded(*url.query, static_cast<unsigned char>(c),
                                 special ? EncodeSet::special_query : EncodeSet::query);
        }
        break;

      case State::fragment:
        // Everything after the first '#' is kept, further '#'s included.
        if (c != kEof)
          append_percent_encoded(*url.fragment, static_cast<unsigned char>(c), EncodeSet::fragment);
        break;
    }
    // The loop ends only after a step at the end. A state that steps back at kEof brings p below
    // n, so the next state also sees kEof.
    if (p >= n) break;
  }

  if (!url.opaque_path)
    for (const auto& segment : segments) url.path += "/" + segment;
  return url;
}

}  // namespace korvella::url
