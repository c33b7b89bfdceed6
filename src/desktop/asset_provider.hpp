#pragma once
// The page's files, compiled into the program as Brotli streams and decoded on
// request.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace korvella::desktop {

// One file of the page's export: its path ("/" + path inside the export) and
// a complete Brotli stream of its bytes. Identical files share one stream.
struct EmbeddedAsset {
  std::string_view path;
  std::string_view stream;
};

// A table made at build time: assets sorted by path (byte order), and the
// content-security script sources ('sha256-<base64>') of its scripts, sorted.
struct AssetTable {
  std::span<const EmbeddedAsset> assets;
  std::span<const std::string_view> script_hashes;
};

// The page that this build embeds (generated from KORVELLA_PAGE_DIR).
extern const AssetTable EMBEDDED_PAGE;

// Refers to a compiled-in table; copies nothing and caches nothing.
class AssetProvider {
 public:
  explicit AssetProvider(const AssetTable& table) : table_(&table) {}

  // The decompressed bytes of the asset with exactly this path, or nothing
  // when there is none or its stream does not decode. Decodes on every call.
  std::optional<std::vector<std::uint8_t>> get_asset(std::string_view path) const;

  // Every entry in table order, with its stored (compressed) stream.
  std::span<const EmbeddedAsset> list_assets() const { return table_->assets; }

  // The script sources that a policy for this HTML page would allow. The
  // page's inline scripts are not hashed, so this is the same for every page.
  std::vector<std::string_view> script_hashes_for(std::string_view html_path) const;

 private:
  const AssetTable* table_;
};

// Decodes one complete Brotli stream, 4096 bytes of output at a time. Nothing
// for a damaged, truncated or over-long stream.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::string_view stream);

}  // namespace korvella::desktop
