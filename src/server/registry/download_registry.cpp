#include "registry/download_registry.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "platform/os_error.hpp"
#include "registry/file_mode.hpp"
#include "registry/ids.hpp"
#include "registry/leftovers.hpp"
#include "registry/temp_files.hpp"

namespace korvella::registry {
namespace fs = std::filesystem;

fs::path staging_root() { return system_temp_dir() / STAGING_ROOT_NAME; }

void remove_staged(const fs::path& staged) noexcept {
  std::error_code ignored;
  fs::remove(staged, ignored);
  // Only an empty directory goes: rmdir refuses any other.
  ::rmdir(staged.parent_path().c_str());
}

DownloadRegistry::DownloadRegistry(RegistryClock clock, RootFn root)
    : clock_(std::move(clock)), root_(std::move(root)) {}

Result<fs::path> DownloadRegistry::make_result_dir() {
  fs::path root;
  const auto root_ready = LEFTOVERS().create(
      [&]() -> Result<fs::path> {
        root = root_();
        if (!ensure_private_directory(root)) {
          // Someone else holds the name (another user can make it first in a
          // shared /tmp): a directory of our own with a unique name beside it
          // stands in for it.
          if (fallback_root_.empty() || !ensure_private_directory(fallback_root_)) {
            std::string pattern = root.string() + "-XXXXXX";
            if (::mkdtemp(pattern.data()) == nullptr) return platform::last_error();
            fallback_root_ = std::move(pattern);
          }
          root = fallback_root_;
        }
        return root;
      },
      Leftovers::Keep::Shared);
  if (!root_ready) return root_ready.error();
  // Made only once the root is marked in use: a sweep at another copy's start
  // then never removes the root under it.
  fs::path result_dir;
  const auto made = LEFTOVERS().create([&]() -> Result<fs::path> {
    result_dir = root / new_uuid_v4();
    if (auto created = create_private_directory(result_dir); !created) return created.error();
    return result_dir;
  });
  if (!made) return made.error();
  return result_dir;
}

Result<std::string> DownloadRegistry::stage_download(const fs::path& source,
                                                     std::string_view file_name) {
  const auto give_up = [&](const std::error_code& why) {
    std::error_code ignored;
    fs::remove(source, ignored);
    return why;
  };
  // File work first, with no lock of this registry held. Tools create their
  // output by the umask, and a tool may leave a link or a folder where its
  // output should be, or give a file of the user's a second name there: only
  // a regular file with no other name is staged, and it is ours alone before
  // it moves. Removing a refused name leaves whatever else it led to as it
  // was.
  if (const auto mode = set_regular_file_mode(source, S_IRUSR | S_IWUSR); !mode)
    return give_up(mode.error());
  const auto result_dir = make_result_dir();
  if (!result_dir) return give_up(result_dir.error());
  KeptPath kept(*result_dir);
  fs::path destination = *result_dir / fs::path(std::string(file_name));
  if (const auto moved = move_file(source, destination); !moved) return give_up(moved.error());

  purge_expired_downloads();
  std::string id = new_uuid_v4();
  StagedDownload entry{std::move(destination), clock_() + DOWNLOAD_TTL, std::move(kept)};
  entries_.with([&](auto& entries) { entries.insert_or_assign(id, std::move(entry)); });
  return id;
}

std::optional<fs::path> DownloadRegistry::get_download(std::string_view download_id) {
  purge_expired_downloads();
  return entries_
      .with([&](const auto& entries) -> std::optional<fs::path> {
        if (auto it = entries.find(download_id); it != entries.end()) return it->second.path;
        return std::nullopt;
      })
      .value_or(std::nullopt);
}

std::optional<StagedDownload> DownloadRegistry::take_download(std::string_view download_id) {
  purge_expired_downloads();
  return entries_
      .with([&](auto& entries) -> std::optional<StagedDownload> {
        auto it = entries.find(download_id);
        if (it == entries.end()) return std::nullopt;
        StagedDownload entry = std::move(it->second);
        entries.erase(it);
        return entry;
      })
      .value_or(std::nullopt);
}

void DownloadRegistry::put_back_download(std::string_view download_id, StagedDownload entry) {
  entries_.with(
      [&](auto& entries) { entries.insert_or_assign(std::string(download_id), std::move(entry)); });
}

void DownloadRegistry::purge_expired_downloads() {
  const auto now = clock_();
  std::vector<StagedDownload> expired;
  entries_.with([&](auto& entries) {
    for (auto it = entries.begin(); it != entries.end();) {
      if (it->second.expires_at <= now) {
        expired.push_back(std::move(it->second));
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
  });
  // Nobody can reach an expired result any more: its file goes too, with
  // no lock held.
  for (const auto& entry : expired) remove_staged(entry.path);
}

DownloadRegistry& DOWNLOADS() {
  // Leaked on purpose: jobs may still touch it while the process exits.
  static DownloadRegistry* const registry = new DownloadRegistry;
  return *registry;
}

}  // namespace korvella::registry
