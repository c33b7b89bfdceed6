#include "registry/download_registry.hpp"

#include <utility>

#include "registry/ids.hpp"
#include "registry/temp_files.hpp"

namespace korvella {
namespace fs = std::filesystem;

fs::path staging_root() {
  return system_temp_dir() / STAGING_ROOT_NAME;
}

DownloadRegistry::DownloadRegistry(RegistryClock clock, RootFn root)
    : clock_(std::move(clock)), root_(std::move(root)) {}

std::optional<std::string> DownloadRegistry::stage(const fs::path& source, std::string_view file_name) {
  const auto give_up = [&]() -> std::optional<std::string> {
    std::error_code ignored;
    fs::remove(source, ignored);
    return std::nullopt;
  };
  // File work first, with no lock held.
  const fs::path root = root_();
  if (ensure_private_directory(root)) return give_up();
  const fs::path result_dir = root / new_uuid_v4();
  if (create_private_directory(result_dir)) return give_up();
  fs::path destination = result_dir / fs::path(std::string(file_name));
  if (move_file(source, destination)) return give_up();
  // Tools create their output by the umask; a staged result is ours alone.
  std::error_code mode_error;
  fs::permissions(destination, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                  mode_error);

  purge_expired();
  std::string id = new_uuid_v4();
  StagedDownload entry{std::move(destination), clock_() + DOWNLOAD_TTL};
  entries_.with([&](auto& entries) { entries.insert_or_assign(id, std::move(entry)); });
  return id;
}

std::optional<fs::path> DownloadRegistry::get(std::string_view download_id) {
  purge_expired();
  return entries_
      .with([&](const auto& entries) -> std::optional<fs::path> {
        if (auto it = entries.find(download_id); it != entries.end()) return it->second.path;
        return std::nullopt;
      })
      .value_or(std::nullopt);
}

std::optional<fs::path> DownloadRegistry::take(std::string_view download_id) {
  purge_expired();
  return entries_
      .with([&](auto& entries) -> std::optional<fs::path> {
        auto it = entries.find(download_id);
        if (it == entries.end()) return std::nullopt;
        fs::path path = std::move(it->second.path);
        entries.erase(it);
        return path;
      })
      .value_or(std::nullopt);
}

void DownloadRegistry::purge_expired() {
  const auto now = clock_();
  entries_.with([&](auto& entries) {
    std::erase_if(entries, [&](const auto& entry) { return entry.second.expires_at <= now; });
  });
}

DownloadRegistry& DOWNLOADS() {
  // Leaked on purpose: jobs may still touch it while the process exits.
  static DownloadRegistry* const registry = new DownloadRegistry;
  return *registry;
}

std::optional<std::string> stage_download(const fs::path& source, std::string_view file_name) {
  return DOWNLOADS().stage(source, file_name);
}
std::optional<fs::path> get_download(std::string_view download_id) { return DOWNLOADS().get(download_id); }
std::optional<fs::path> take_download(std::string_view download_id) { return DOWNLOADS().take(download_id); }
void purge_expired_downloads() { DOWNLOADS().purge_expired(); }

}  // namespace korvella
