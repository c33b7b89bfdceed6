/*
 * Matches a method and path against the registered templates in insertion order, one segment at a
 * time. The first template that fits and has the wanted method wins, and its parameters are
 * percent-decoded and checked as UTF-8. Templates that fit but have another method build the Allow
 * text for WrongMethod instead.
 */
#include "http/router.hpp"

#include "text/percent_decode.hpp"
#include "text/unicode_text.hpp"

namespace korvella::http {
namespace {

// A path that does not start with '/' yields no segments. Otherwise every slash starts a segment,
// so "/a//b/" gives "a", "", "b", "" and "/" gives one empty segment.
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

// At least one character must sit between the braces, so "{}" is a literal.
bool is_parameter(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

void Router::add(Route route) {
  Entry entry{std::move(route), {}};
  for (auto segment : split_segments(entry.route.path)) entry.segments.emplace_back(segment);
  entries_.push_back(std::move(entry));
}

MatchResult Router::match(Method method, std::string_view path) const {
  const auto segments = split_segments(path);
  const Method wanted = method == Method::Head ? Method::Get : method;
  std::string allow;
  for (const auto& entry : entries_) {
    if (entry.segments.size() != segments.size()) continue;
    bool same = true;
    for (std::size_t i = 0; same && i < segments.size(); ++i) {
      // A parameter accepts any non-empty segment, while a literal must equal the raw, still
      // percent-encoded segment.
      same =
          is_parameter(entry.segments[i]) ? !segments[i].empty() : entry.segments[i] == segments[i];
    }
    if (!same) continue;
    if (entry.route.method != wanted) {
      if (!allow.empty()) allow += ',';
      // Each fitting route of another method appends its methods, so a GET template and a POST
      // template on one path give "GET,HEAD,POST".
      allow += entry.route.method == Method::Get ? "GET,HEAD" : "POST";
      continue;
    }
    RouteMatch found{&entry.route, {}};
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const auto& part = entry.segments[i];
      if (!is_parameter(part)) continue;
      auto decoded = text::percent_decode(segments[i]);
      if (!text::is_valid_utf8(decoded))
        return BadParameter{"Invalid URL: Cannot parse `" + text::utf8_lossy(decoded) +
                            "` as a UTF-8 path segment"};
      found.params.emplace_back(part.substr(1, part.size() - 2), std::move(decoded));
    }
    return found;
  }
  if (!allow.empty()) return WrongMethod{std::move(allow)};
  return NoRoute{};
}

}  // namespace korvella::http
