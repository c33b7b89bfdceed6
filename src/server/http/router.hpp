#pragma once
// Path-template routing: literal segments and {name} parameters, each
// parameter matching exactly one non-empty, percent-decoded segment.
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/http_types.hpp"

namespace korvella::http {

struct RouteMatch {
  const Route* route;
  std::vector<std::pair<std::string, std::string>> params;
};
struct NoRoute {};
struct WrongMethod {
  std::string allow;  // the Allow header: "GET,HEAD" or "POST"
};
struct BadParameter {
  std::string reason;  // a segment whose percent-decoding is not UTF-8
};
using MatchResult = std::variant<RouteMatch, NoRoute, WrongMethod, BadParameter>;

class Router {
 public:
  void add(Route route);
  // HEAD matches a GET route.
  MatchResult match(Method method, std::string_view path) const;

 private:
  struct Entry {
    Route route;
    std::vector<std::string> segments;  // the template split at "/"
  };
  std::vector<Entry> entries_;
};

}  // namespace korvella::http
