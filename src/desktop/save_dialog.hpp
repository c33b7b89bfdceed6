#pragma once
// The native save-file dialog, offered to the page as "plugin:dialog|save".
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "page_bridge.hpp"
#include "result.hpp"

namespace korvella::desktop {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "mp3"
};

struct SaveDialogOptions {
  std::optional<std::string> title;
  std::string default_path;  // a proposed name, or a path with a folder
  std::vector<FileFilter> filters;
};

// Where the dialog opens when the page proposes a bare name: the folder last
// saved to in this run, else the user's folder for the kind of result (Music
// for audio, Videos for MP4), then Downloads, then home; the first that is an
// existing directory. Empty paths are skipped.
struct SaveFolders {
  std::filesystem::path last_used;
  std::filesystem::path music;
  std::filesystem::path videos;
  std::filesystem::path downloads;
  std::filesystem::path home;
};
std::filesystem::path start_folder(const SaveDialogOptions& options, const SaveFolders& folders);

// The XDG folders of this user, with the folder last chosen in this run.
SaveFolders user_save_folders();

// Reads {"options": {"title"?, "defaultPath"?, "filters"?: [{"name", "extensions"}]}};
// fails naming the member that has the wrong type.
Result<SaveDialogOptions, std::string> parse_save_options(const nlohmann::json& args);

// Shows the dialog for `parent`, with overwrite confirmation, and calls `done`
// with the chosen path, or nothing when the user closed it without choosing.
void show_save_dialog(GtkWindow* parent, const SaveDialogOptions& options,
                      std::function<void(std::optional<std::string>)> done);

// The plugin "dialog" with its command "save": answers the path or null.
Plugin dialog_plugin();

}  // namespace korvella::desktop
