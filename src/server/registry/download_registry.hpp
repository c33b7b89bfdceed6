#pragma once
// DOWNLOADS: finished results staged under the staging root, keyed by
// download id, until /save takes them or they expire.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "registry/file_move.hpp"
#include "registry/guarded.hpp"
#include "registry/leftovers.hpp"
#include "registry/registry_clock.hpp"
#include "result.hpp"

namespace korvella::registry {

inline constexpr std::chrono::seconds DOWNLOAD_TTL{1800};

struct StagedDownload {
  std::filesystem::path path;  // staging root / result directory / file name
  std::chrono::steady_clock::time_point expires_at;
  // Keeps the result directory marked in use for as long as the entry lives.
  KeptPath result_dir{};
};

inline constexpr std::string_view STAGING_ROOT_NAME = "korvella-downloads";

// System temp dir / STAGING_ROOT_NAME.
std::filesystem::path staging_root();

// Removes a staged file and its result directory, when that is empty then.
void remove_staged(const std::filesystem::path& staged) noexcept;

class DownloadRegistry {
 public:
  using RootFn = std::function<std::filesystem::path()>;

  explicit DownloadRegistry(RegistryClock clock = registry_now, RootFn root = staging_root);

  // Moves `source` into a new private result directory under the root, as
  // `file_name`, and registers it: its download id. On any failure the source
  // is removed and the reason returned. A broken registry registers nothing
  // but still gives the id it drew. When the root exists but is not our own
  // directory (a link, a file, another user's directory), a private
  // directory of our own with a unique name beside it stands in for it.
  Result<std::string> stage_download(const std::filesystem::path& source,
                                     std::string_view file_name);
  // Purges, then looks up; the entry stays.
  std::optional<std::filesystem::path> get_download(std::string_view download_id);
  // Purges, then removes the entry and hands it over whole: its path, and
  // the in-use mark of its result directory until the entry goes or is put
  // back.
  std::optional<StagedDownload> take_download(std::string_view download_id);
  // Registers a taken entry again under its id, with its own lifetime.
  void put_back_download(std::string_view download_id, StagedDownload entry);
  // Drops entries whose expires_at is not later than now, and removes their
  // files with their result directories.
  void purge_expired_downloads();

  bool broken() const { return entries_.broken(); }
  void break_for_testing() { entries_.break_for_testing(); }

 private:
  // The root, made ours if need be and marked in use, then the result
  // directory in it, kept and marked in use too; under the lock of
  // LEFTOVERS(), so that nothing is made once the service ends.
  Result<std::filesystem::path> make_result_dir();

  RegistryClock clock_;
  RootFn root_;
  std::filesystem::path fallback_root_;  // only touched under the lock of LEFTOVERS()
  Guarded<std::unordered_map<std::string, StagedDownload, StringKeyHash, std::equal_to<>>> entries_;
};

// The process-wide registry on registry_now() and staging_root(). Created on
// first use, never destroyed.
DownloadRegistry& DOWNLOADS();

}  // namespace korvella::registry
