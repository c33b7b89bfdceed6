/*
 * Implements the byte-level path rules that the result routes use to name a download and to place
 * a saved file. final_component finds the byte range of the last meaningful component, skipping
 * trailing slashes and "." components. last_component, parent_of and save_destination all build on
 * it, so they agree on what the last component is. Nothing here touches the file system.
 */
#include "routes/result_paths.hpp"

#include "text/unicode_text.hpp"

namespace korvella::routes {
namespace {

struct Span {
  std::size_t begin, end;
};

// The final component as a byte range, ".." included; nothing when only
// separators, "." components or nothing at all remain.
std::optional<Span> final_component(std::string_view path) noexcept {
  // For "a/b/./" the first pass strips the slash, finds ".", and moves end to 4. The second pass
  // strips that slash and returns "b" as bytes 2 to 3.
  std::size_t end = path.size();
  for (;;) {
    while (end > 0 && path[end - 1] == '/') --end;
    if (end == 0) return std::nullopt;
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    if (path.substr(begin, end - begin) == ".") {
      end = begin;
      continue;
    }
    return Span{begin, end};
  }
}

}  // namespace

std::optional<std::string_view> last_component(std::string_view path) noexcept {
  const auto span = final_component(path);
  if (!span) return std::nullopt;
  const std::string_view name = path.substr(span->begin, span->end - span->begin);
  if (name == "..") return std::nullopt;
  return name;
}

std::optional<std::string_view> extension_of(std::string_view name) noexcept {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  return name.substr(dot + 1);
}

std::string_view parent_of(std::string_view path) noexcept {
  const auto span = final_component(path);
  if (!span) return {};
  std::size_t end = span->begin;
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0 && span->begin > 0) return path.substr(0, 1);  // "/name": the root
  return path.substr(0, end);
}

std::string save_destination(std::string_view requested, std::string_view staged) {
  const auto staged_name = last_component(staged);
  const auto staged_ext = staged_name ? extension_of(*staged_name) : std::nullopt;
  if (!staged_ext) return std::string(requested);
  const std::string ext = text::utf8_lossy(*staged_ext);

  if (const auto name = last_component(requested)) {
    if (extension_of(*name)) return std::string(requested);
    // Trailing separators and "." components go with the change.
    const std::size_t end =
        static_cast<std::size_t>(name->data() + name->size() - requested.data());
    return std::string(requested.substr(0, end)) + "." + ext;
  }
  std::string dest(requested);
  if (!dest.empty() && dest.back() != '/') dest += '/';
  return dest + "download." + ext;
}

std::string attachment_name(std::string_view staged) {
  const auto name = last_component(staged);
  if (!name) return "download";
  std::string text = text::utf8_lossy(*name);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // The fallback replaces the whole name instead of dropping the byte, so a name is sent either
    // whole or not at all.
    if (byte < 0x20 || byte == 0x7f) return "download";
  }
  return text;
}

}  // namespace korvella::routes
