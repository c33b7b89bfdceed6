#include "http/router.hpp"

#include "text/unicode_text.hpp"

namespace korvella::http {
namespace {

std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  std::size_t start = 1;
  while (true) {
    const auto slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                    : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool is_parameter(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// Matches the path against a template; parameters stay percent-encoded here.
bool matches(std::string_view templ, const std::vector<std::string_view>& segments,
             std::vector<std::pair<std::string, std::string>>& raw_params) {
  const auto parts = split_segments(templ);
  if (parts.size() != segments.size()) return false;
  raw_params.clear();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (is_parameter(parts[i])) {
      if (segments[i].empty()) return false;
      raw_params.emplace_back(std::string(parts[i].substr(1, parts[i].size() - 2)),
                              std::string(segments[i]));
    } else if (parts[i] != segments[i]) {
      return false;
    }
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

void Router::add(Route route) { routes_.push_back(std::move(route)); }

MatchResult Router::match(Method method, std::string_view path) const {
  const auto segments = split_segments(path);
  const Method wanted = method == Method::Head ? Method::Get : method;
  std::vector<std::pair<std::string, std::string>> raw;
  std::string allow;
  for (const auto& route : routes_) {
    if (!matches(route.path, segments, raw)) continue;
    if (route.method != wanted) {
      const char* methods = route.method == Method::Get ? "GET,HEAD" : "POST";
      if (!allow.empty()) allow += ',';
      allow += methods;
      continue;
    }
    RouteMatch found{&route, {}};
    for (auto& [name, value] : raw) {
      auto decoded = percent_decode(value);
      if (!is_valid_utf8(decoded))
        return BadParameter{"Invalid URL: Cannot parse `" + utf8_lossy(decoded) +
                            "` as a UTF-8 path segment"};
      found.params.emplace_back(std::move(name), std::move(decoded));
    }
    return found;
  }
  if (!allow.empty()) return WrongMethod{std::move(allow)};
  return NoRoute{};
}

}  // namespace korvella::http
