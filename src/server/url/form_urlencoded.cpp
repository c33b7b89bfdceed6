/*
 * Turns a query or form body into name-value pairs in input order, with duplicate names kept,
 * decoding each name and value through decode_component.
 */
#include "url/form_urlencoded.hpp"

#include "text/percent_decode.hpp"
#include "text/unicode_text.hpp"

namespace korvella::url {
namespace {

// Plus signs become spaces before percent decoding, so "%2B" still yields a literal "+".
std::string decode_component(std::string_view bytes) {
  std::string spaced(bytes);
  for (char& c : spaced)
    if (c == '+') c = ' ';
  return text::utf8_lossy(text::percent_decode(spaced));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!input.empty()) {
    const auto amp = input.find('&');
    const std::string_view piece = input.substr(0, amp);
    input.remove_prefix(amp == std::string_view::npos ? input.size() : amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    // A piece with no "=" gets an empty value; "a=b=c" splits into "a" and "b=c".
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    pairs.emplace_back(decode_component(name), decode_component(value));
  }
  return pairs;
}

}  // namespace korvella::url
