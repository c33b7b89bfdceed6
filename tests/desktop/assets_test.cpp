// The compiled-in asset tables against the files they were made from.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "asset_provider.hpp"

namespace korvella::desktop {
// The test page's table, the second case of the export suite and the fixture for the single-table
// tests below.
extern const AssetTable TEST_PAGE;
}

namespace {

namespace fs = std::filesystem;
using korvella::desktop::AssetProvider;
using korvella::desktop::AssetTable;

// Reads the whole file as raw bytes; istreambuf_iterator skips no whitespace, and a file that
// cannot be opened gives an empty vector.
std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every regular file of an export, by its asset path.
std::map<std::string, std::vector<std::uint8_t>> export_files(const fs::path& dir) {
  std::map<std::string, std::vector<std::uint8_t>> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      // The key is the path relative to dir in forward-slash form with a leading "/", so
      // dir/assets/app.js becomes "/assets/app.js", the form the provider's lookups take; the map
      // keeps keys sorted.
      files["/" + fs::relative(entry.path(), dir).generic_string()] = read_bytes(entry.path());
    }
  }
  return files;
}

// One export under test: name becomes the test-name suffix, and table is checked against the
// regular files found under dir.
struct ExportCase {
  const char* name;
  const AssetTable* table;
  const char* dir;
};

class ExportTable : public testing::TestWithParam<ExportCase> {};

TEST_P(ExportTable, ServesEveryFileByteForByte) {
  const auto files = export_files(GetParam().dir);
  // Stops a wrong or empty directory from making the loops below pass with nothing to check.
  ASSERT_FALSE(files.empty());
  const AssetProvider provider(*GetParam().table);
  // Checked before the per-file loop, so a table with missing or extra entries fails here.
  ASSERT_EQ(provider.list_assets().size(), files.size());
  for (const auto& [path, bytes] : files) {
    const auto served = provider.get_asset(path);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(*served, bytes) << path;
  }
}

// Equal contents must share one compressed stream, and different contents must not. The first
// asset with given bytes records its stream pointer. A later asset with the same bytes, such as
// app-copy.js repeating app.js, must point at that stream. Each new content's stream must not
// already belong to other bytes.
TEST_P(ExportTable, IdenticalFilesShareOneStream) {
  const auto files = export_files(GetParam().dir);
  const AssetProvider provider(*GetParam().table);
  std::map<std::vector<std::uint8_t>, const char*> stream_of_content;
  std::set<const char*> streams;
  for (const auto& asset : provider.list_assets()) {
    // at throws if the table lists a path the export lacks.
    const auto& bytes = files.at(std::string(asset.path));
    // emplace leaves an existing entry alone, so for repeated bytes it->second is the stream of
    // the first asset that had them.
    const auto [it, fresh] = stream_of_content.emplace(bytes, asset.stream.data());
    EXPECT_EQ(it->second, asset.stream.data()) << asset.path << " has a stream of its own";
    if (fresh) {
      // Only new content registers its stream; an insert that finds the pointer already present
      // means two different contents point at one stream.
      EXPECT_TRUE(streams.insert(asset.stream.data()).second) << asset.path << " shares a stream";
    }
  }
}

TEST_P(ExportTable, OneScriptSourceForEachScriptSorted) {
  std::size_t scripts = 0;
  // The bool adds 0 or 1, counting the export's .js files.
  for (const auto& [path, bytes] : export_files(GetParam().dir)) scripts += path.ends_with(".js");
  // Expects one hash per script in the export, duplicates included, in sorted order.
  const auto hashes = AssetProvider(*GetParam().table).script_hashes_for("/index.html");
  ASSERT_EQ(hashes.size(), scripts);
  EXPECT_TRUE(std::is_sorted(hashes.begin(), hashes.end()));
  for (const auto hash : hashes) {
    // 'sha256-' and the Base64 form of a 32-byte digest.
    EXPECT_EQ(hash.size(), 53u) << hash;
    EXPECT_TRUE(hash.starts_with("'sha256-") && hash.ends_with("='")) << hash;
  }
}

// Each case's name labels its tests, for example
// Exports/ExportTable.ServesEveryFileByteForByte/TestPage; the directories come from path macros
// not defined in this file.
INSTANTIATE_TEST_SUITE_P(Exports, ExportTable,
                         testing::Values(ExportCase{"EmbeddedPage",
                                                    &korvella::desktop::EMBEDDED_PAGE,
                                                    KORVELLA_PAGE_EXPORT},
                                         ExportCase{"TestPage", &korvella::desktop::TEST_PAGE,
                                                    KORVELLA_TEST_DIR "/desktop/test-page"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The expected list is sorted, with frame.js's hash ("...G...") before app.js's ("...L..."), and
// app.js's appears twice because app-copy.js has the same bytes.
TEST(AssetProvider, ScriptSourcesAreTheScriptsSha256) {
  // sha256 of tests/desktop/test-page/assets/app.js, which app-copy.js repeats,
  // and of frame.js (openssl dgst -sha256 -binary | base64).
  const std::string_view app_js = "'sha256-Lcw16pl7NzSuAAMGoNhp/PqppG8sINUdeTZc/2IbzZY='";
  const std::string_view frame_js = "'sha256-GDdp3bPoZzZjz/q6pQOt7ifZWNUFJPCqaym7htuGqJM='";
  const AssetProvider provider(korvella::desktop::TEST_PAGE);
  // Both pages get the same three hashes.
  for (const char* page : {"/index.html", "/sub/index.html"}) {
    EXPECT_EQ(provider.script_hashes_for(page),
              (std::vector<std::string_view>{frame_js, app_js, app_js}))
        << page;
  }
}

// Lookup is an exact string match: no leading slash is added, case is kept, trailing slashes and
// directory names are not resolved, and the empty path and "/" find nothing.
TEST(AssetProvider, LooksUpExactPathsOnly) {
  const AssetProvider provider(korvella::desktop::TEST_PAGE);
  for (const char* path : {"index.html", "/index.htm", "/index.html/", "/INDEX.HTML", "/sub",
                           "/missing.js", "", "/"}) {
    EXPECT_FALSE(provider.get_asset(path)) << path;
  }
  // Paths are stored unescaped, space included.
  EXPECT_TRUE(provider.get_asset("/two words.txt"));
  // A present but empty file gives an engaged result with zero bytes, unlike an absent path.
  const auto empty = provider.get_asset("/empty.txt");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Strictly increasing paths are what a sorted lookup needs, and they also rule out duplicate
// entries.
TEST(AssetProvider, TableIsSortedForTheLookup) {
  const auto assets = AssetProvider(korvella::desktop::TEST_PAGE).list_assets();
  for (std::size_t i = 1; i < assets.size(); ++i) EXPECT_LT(assets[i - 1].path, assets[i].path);
}

std::string compress(const std::string& data) {
  // The buffer is sized to the encoder's worst-case bound plus slack; size goes in as that
  // capacity and comes back as the bytes actually written.
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  std::size_t size = out.size();
  // Quality 5 with the default window.
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

TEST(BrotliDecode, DamagedStreamsDecodeToNothing) {
  std::string data;
  // Builds a long comma-separated number list, for example i = 2 gives 15838 % 10007 = 5831,
  // written as "5831,".
  for (int i = 0; i < 5000; ++i) data += std::to_string(i * 7919 % 10007) + ",";
  const std::string stream = compress(data);
  // Over four 4096-byte steps of output, so the decoder has to go through several steps.
  ASSERT_GT(data.size(), 4u * 4096);  // several output steps

  const auto whole = korvella::desktop::brotli_decode(stream);
  ASSERT_TRUE(whole);
  EXPECT_EQ(std::string(whole->begin(), whole->end()), data);

  // Half a stream must not give a partial result.
  EXPECT_FALSE(korvella::desktop::brotli_decode(stream.substr(0, stream.size() / 2)))
      << "cut short";
  // A complete stream followed by one stray byte is refused as a whole.
  EXPECT_FALSE(korvella::desktop::brotli_decode(stream + "x")) << "bytes after the end";
  std::string flipped = stream;
  flipped[flipped.size() / 3] ^= 0x5a;
  const auto damaged = korvella::desktop::brotli_decode(flipped);
  // A flipped byte may be caught or may decode to other text; only giving back the original data
  // unchanged fails.
  EXPECT_TRUE(!damaged || std::string(damaged->begin(), damaged->end()) != data);
  // An empty input is not a valid stream.
  EXPECT_FALSE(korvella::desktop::brotli_decode("")) << "no stream at all";
}

TEST(AssetProvider, MissingOrBrokenEntryGivesNothing) {
  // Static, like the table built from it.
  static const std::string good = compress("fine");
  static const korvella::desktop::EmbeddedAsset assets[] = {
      {"/broken.js", "this is not a brotli stream"}, {"/good.txt", good}};
  static const AssetTable table{assets, {}};
  const AssetProvider provider(table);
  // An entry whose stream does not decode is served as nothing, the same as an absent path.
  EXPECT_FALSE(provider.get_asset("/broken.js"));
  EXPECT_FALSE(provider.get_asset("/absent.txt"));
  const auto served = provider.get_asset("/good.txt");
  ASSERT_TRUE(served);
  EXPECT_EQ(std::string(served->begin(), served->end()), "fine");
}

}  // namespace
