// The request target and the caller headers as a client may send them: the
// router with the service's ten routes, percent_decode and the caller checks.
//
// Input: one byte choosing the method, then up to three "\n"-separated
// lines: the request target, the Origin value and the Host value (a missing
// line is a missing header).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_check.hpp"
#include "http/app_origin.hpp"
#include "http/origin_policy.hpp"
#include "http/router.hpp"
#include "text/ascii.hpp"
#include "text/percent_decode.hpp"
#include "text/unicode_text.hpp"

namespace {

using namespace korvella::http;
using korvella::text::percent_decode;

struct Template {
  Method method;
  std::string_view path;
};
constexpr std::array<Template, 10> TEMPLATES{{
    {Method::Get, "/health"},
    {Method::Post, "/convert"},
    {Method::Post, "/save"},
    {Method::Get, "/download/{id}"},
    {Method::Get, "/progress/{taskId}"},
    {Method::Get, "/youtube/info"},
    {Method::Get, "/youtube/formats"},
    {Method::Post, "/youtube/convert"},
    {Method::Post, "/youtube/download-video"},
    {Method::Post, "/abort/{taskId}"},
}};

constexpr std::array<Method, 8> METHODS{Method::Get,     Method::Head,   Method::Post,
                                        Method::Put,     Method::Delete, Method::Patch,
                                        Method::Options, Method::Other};

const Router& router() {
  static const Router instance = [] {
    Router r;
    for (const auto& t : TEMPLATES) r.add(Route{t.method, std::string(t.path), {}});
    return r;
  }();
  return instance;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

const Template* find_template(const Route* route) {
  for (const auto& t : TEMPLATES)
    if (t.path == route->path) return &t;
  return nullptr;
}

// The path's segments fit the template's: same count, literals equal,
// parameters non-empty.
bool fits(std::string_view templ, std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  const auto want = split(templ.substr(1), '/');
  const auto got = split(path.substr(1), '/');
  if (want.size() != got.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const bool parameter = want[i].starts_with('{');
    if (parameter ? got[i].empty() : want[i] != got[i]) return false;
  }
  return true;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return korvella::text::ascii_lowercase(a) == korvella::text::ascii_lowercase(b);
}

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The loopback authority, spelled out once more without the policy's code:
// 127.0.0.1, localhost (any case) or [::1], then nothing or ":" and a port.
bool model_loopback(std::string_view authority) {
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (authority.size() < host.size() || !ascii_iequals(authority.substr(0, host.size()), host))
      continue;
    if (host != "localhost" && authority.substr(0, host.size()) != host) continue;
    const auto rest = authority.substr(host.size());
    if (rest.empty()) return true;
    if (rest.front() != ':') continue;
    const auto port = rest.substr(1);
    if (!is_digits(port) || port.size() > 5) continue;
    if (std::stoul(std::string(port)) <= 65535) return true;
  }
  return false;
}

// Without extra origins only the app's page: a loopback page may be another
// account's.
bool model_origin(std::string_view origin) { return origin == korvella::APP_ORIGIN; }

void check_match(Method method, std::string_view path) {
  const MatchResult result = router().match(method, path);
  const Method wanted = method == Method::Head ? Method::Get : method;

  // Which templates the path fits, whatever the method.
  std::vector<const Template*> fitting;
  for (const auto& t : TEMPLATES)
    if (fits(t.path, path)) fitting.push_back(&t);

  if (const auto* found = std::get_if<RouteMatch>(&result)) {
    FUZZ_CHECK(found->route != nullptr);
    const Template* t = find_template(found->route);
    FUZZ_CHECK(t != nullptr);
    FUZZ_CHECK(t->method == wanted);
    FUZZ_CHECK(fits(t->path, path));
    const auto want = split(t->path.substr(1), '/');
    const auto got = split(path.substr(1), '/');
    std::size_t k = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (!want[i].starts_with('{')) continue;
      FUZZ_CHECK(k < found->params.size());
      const auto& [name, value] = found->params[k++];
      FUZZ_CHECK(name == want[i].substr(1, want[i].size() - 2));
      FUZZ_CHECK(value == percent_decode(got[i]));
      FUZZ_CHECK(!value.empty());
      FUZZ_CHECK(korvella::text::is_valid_utf8(value));
    }
    FUZZ_CHECK(k == found->params.size());
  } else if (const auto* wrong = std::get_if<WrongMethod>(&result)) {
    // Some template fits the path, none with this method.
    FUZZ_CHECK(!fitting.empty());
    for (const Template* t : fitting) FUZZ_CHECK(t->method != wanted);
    FUZZ_CHECK(wrong->allow == "GET,HEAD" || wrong->allow == "POST");
    const Method other = wrong->allow == "POST" ? Method::Post : Method::Get;
    FUZZ_CHECK(!std::holds_alternative<NoRoute>(router().match(other, path)));
    FUZZ_CHECK(!std::holds_alternative<WrongMethod>(router().match(other, path)));
  } else if (const auto* bad = std::get_if<BadParameter>(&result)) {
    // A fitting route of this method whose parameter decodes to no UTF-8.
    bool method_fits = false;
    for (const Template* t : fitting) method_fits = method_fits || t->method == wanted;
    FUZZ_CHECK(method_fits);
    FUZZ_CHECK(korvella::text::is_valid_utf8(bad->reason));  // it becomes a reply body
    FUZZ_CHECK(!korvella::text::is_valid_utf8(percent_decode(path)));
  } else {
    FUZZ_CHECK(fitting.empty());
  }
}

void check_percent_decode(std::string_view text) {
  const std::string decoded = percent_decode(text);
  FUZZ_CHECK(decoded.size() <= text.size());
  if (text.find('%') == std::string_view::npos) FUZZ_CHECK(decoded == text);
  // Every byte escaped (hex case taken from the byte) decodes back to it.
  static constexpr char HEX[] = "0123456789abcdef0123456789ABCDEF";
  std::string escaped;
  for (unsigned char c : text) {
    const int upper = (c & 1) ? 16 : 0;
    escaped += '%';
    escaped += HEX[upper + (c >> 4)];
    escaped += HEX[upper + (c & 15)];
  }
  FUZZ_CHECK(percent_decode(escaped) == text);
}

void check_caller(std::optional<std::string_view> origin, std::optional<std::string_view> host) {
  const CallerVerdict verdict = judge_caller(origin, host);
  const bool host_ok = !host || is_allowed_host(*host);
  const bool origin_ok = !origin || is_allowed_origin(*origin);
  if (!host_ok)
    FUZZ_CHECK(verdict == CallerVerdict::ForeignHost);
  else if (!origin_ok)
    FUZZ_CHECK(verdict == CallerVerdict::ForeignOrigin);
  else
    FUZZ_CHECK(verdict == CallerVerdict::Allowed);
  if (origin) FUZZ_CHECK(is_allowed_origin(*origin) == model_origin(*origin));
  if (host) FUZZ_CHECK(is_allowed_host(*host) == model_loopback(*host));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Method method = METHODS[data[0] % METHODS.size()];
  const auto lines =
      split(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), '\n');

  // The HTTP layer routes on the target's text before any "?".
  const std::string_view target = lines[0];
  const std::string_view path = target.substr(0, target.find('?'));
  check_match(method, path);
  check_percent_decode(path);

  std::optional<std::string_view> origin, host;
  if (lines.size() > 1) origin = lines[1];
  if (lines.size() > 2) host = lines[2];
  check_caller(origin, host);
  return 0;
}
