/*
 * Serves the page's embedded files by exact path and decompresses each stored Brotli stream on
 * every request. get_asset finds an entry by binary search over the path-sorted table, then hands
 * its stream to brotli_decode. brotli_decode gives the decoder all of the input at once and grows
 * its output 4096 bytes per round until the stream ends.
 */
#include "asset_provider.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace korvella::desktop {

namespace {

constexpr std::size_t DECODE_STEP = 4096;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

std::optional<std::vector<std::uint8_t>> brotli_decode(std::string_view stream) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;

  std::vector<std::uint8_t> out;
  auto next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
  std::size_t avail_in = stream.size();
  for (;;) {
    // Each round appends a 4096-byte window, then cuts the vector back to what was written: with
    // 1000 bytes written, avail_out is 3096 and the size grows by 1000.
    const std::size_t used = out.size();
    out.resize(used + DECODE_STEP);
    std::uint8_t* next_out = out.data() + used;
    std::size_t avail_out = DECODE_STEP;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.resize(used + DECODE_STEP - avail_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the entry is not one stream.
        if (avail_in != 0) return std::nullopt;
        return out;
      // The output window filled up, so another round adds room and keeps the unread input.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: continue;
      // All input was consumed but the stream has not ended, so it was truncated.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // cut short
      case BROTLI_DECODER_RESULT_ERROR: return std::nullopt;
    }
  }
}

std::optional<std::vector<std::uint8_t>> AssetProvider::get_asset(std::string_view path) const {
  const auto assets = table_->assets;
  // This needs the table sorted by path in byte order, the same order string_view's < uses, and
  // yields the first entry not before path.
  const auto it = std::lower_bound(
      assets.begin(), assets.end(), path,
      [](const EmbeddedAsset& asset, std::string_view key) { return asset.path < key; });
  // lower_bound may stop on a later path, so equality is checked as well.
  if (it == assets.end() || it->path != path) return std::nullopt;
  return brotli_decode(it->stream);
}

// The HTML path is ignored; every call copies the table's whole hash list.
std::vector<std::string_view> AssetProvider::script_hashes_for(std::string_view) const {
  return {table_->script_hashes.begin(), table_->script_hashes.end()};
}

}  // namespace korvella::desktop
