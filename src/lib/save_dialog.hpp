#pragma once
// The native save-file dialog, offered to the page as "plugin:dialog|save".
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "page_bridge.hpp"

namespace korvella {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "mp3"
};

struct SaveDialogOptions {
  std::optional<std::string> title;
  std::string default_path;  // a proposed name, or a path with a folder
  std::vector<FileFilter> filters;
};

// Reads {"options": {"title"?, "defaultPath"?, "filters"?: [{"name", "extensions"}]}};
// throws std::invalid_argument naming the member that has the wrong type.
SaveDialogOptions parse_save_options(const nlohmann::json& args);

// Shows the dialog for `parent`, with overwrite confirmation, and calls `done`
// with the chosen path, or nothing when the user closed it without choosing.
void show_save_dialog(GtkWindow* parent, const SaveDialogOptions& options,
                      std::function<void(std::optional<std::string>)> done);

// The plugin "dialog" with its command "save": answers the path or null.
Plugin dialog_plugin();

}  // namespace korvella
