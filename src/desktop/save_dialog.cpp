/*
 * Parses the page's save options, shows GTK's native save chooser and hands the chosen path back
 * to the page. parse_save_options turns the JSON arguments into SaveDialogOptions.
 * show_save_dialog sets the chooser's folder, proposed name and filters, and on_response reports
 * the answer and remembers the folder saved into. start_folder and user_save_folders pick where a
 * bare name opens, from that remembered folder and the user's special directories. dialog_plugin
 * joins these into the "save" command, which resolves with the path or null.
 */
#include "save_dialog.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>

#include "text/ascii.hpp"

namespace korvella::desktop {

namespace {

constexpr const char* DEFAULT_TITLE = "Save File";

const nlohmann::json* member(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  // A member set to null counts as absent, so {"title": null} keeps the default title.
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// A text member, empty when absent. Value and failure are both text: each is
// built in place.
Result<std::string, std::string> text_member(const nlohmann::json& object, const char* name,
                                             const char* where) {
  const nlohmann::json* value = member(object, name);
  if (value && !value->is_string()) {
    // Messages read like "options.defaultPath must be text", built from the prefix plus the member
    // name.
    return {boost::system::in_place_error, std::string(where) + name + " must be text"};
  }
  return {boost::system::in_place_value, value ? value->get<std::string>() : std::string()};
}

// The options can be made from one text too (their title): a refusal is built
// in place.
Result<SaveDialogOptions, std::string> refuse(std::string why) {
  return {boost::system::in_place_error, std::move(why)};
}

// Main thread only, like every dialog.
std::filesystem::path last_save_folder;

std::filesystem::path special_dir(GUserDirectory which) {
  const char* dir = g_get_user_special_dir(which);
  // GLib gives null when the directory is not configured; that becomes an empty path, which
  // start_folder skips.
  return dir ? std::filesystem::path(dir) : std::filesystem::path();
}

std::string lower_extension(const std::string& name) {
  std::string extension = std::filesystem::path(name).extension().string();
  // Example: "Clip.MP4" has extension ".MP4"; the dot is dropped and the rest lowercased to "mp4".
  // A name without a dot yields empty.
  if (!extension.empty()) extension.erase(0, 1);
  return text::ascii_lowercase(extension);
}

bool is_video(const SaveDialogOptions& options) {
  std::string extension = lower_extension(options.default_path);
  if (extension.empty() && !options.filters.empty() &&
      !options.filters.front().extensions.empty()) {
    // The filter's extension is compared as given, not lowercased, so "MP4" there does not select
    // Videos.
    extension = options.filters.front().extensions.front();
  }
  return extension == "mp4";
}

// What a shown dialog owns until it answers: the dialog and the callback.
struct DialogRun {
  GtkFileChooserNative* dialog;
  std::function<void(std::optional<std::string>)> done;
};

void on_response(GtkNativeDialog*, gint response, gpointer data) {
  // Takes back ownership of the run allocated in show_save_dialog and of the chooser's reference,
  // so both are freed when this response ends, whatever the response was.
  const std::unique_ptr<DialogRun> run(static_cast<DialogRun*>(data));
  g_autoptr(GtkFileChooserNative) dialog = run->dialog;
  std::optional<std::string> chosen;
  // Any other response, such as cancel or closing the window, leaves chosen empty and keeps the
  // last folder unchanged.
  if (response == GTK_RESPONSE_ACCEPT) {
    g_autofree char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (file) {
      chosen = file;
      last_save_folder = std::filesystem::path(*chosen).parent_path();
    }
  }
  run->done(std::move(chosen));
}

}  // namespace

std::filesystem::path start_folder(const SaveDialogOptions& options, const SaveFolders& folders) {
  // Chosen by extension: Videos for mp4, Music for anything else, including no extension at all.
  const std::filesystem::path& kind = is_video(options) ? folders.videos : folders.music;
  for (const auto* folder : {&folders.last_used, &kind, &folders.downloads, &folders.home}) {
    std::error_code ec;
    // The error_code form makes a missing or unreadable folder count as not a directory instead of
    // throwing; an empty result leaves the chooser's folder unset.
    if (!folder->empty() && std::filesystem::is_directory(*folder, ec)) return *folder;
  }
  return {};
}

SaveFolders user_save_folders() {
  return {last_save_folder, special_dir(G_USER_DIRECTORY_MUSIC),
          special_dir(G_USER_DIRECTORY_VIDEOS), special_dir(G_USER_DIRECTORY_DOWNLOAD),
          g_get_home_dir()};
}

Result<SaveDialogOptions, std::string> parse_save_options(const nlohmann::json& args) {
  SaveDialogOptions options;
  const nlohmann::json* object = args.is_object() ? member(args, "options") : nullptr;
  // Arguments that are not an object, or that lack options or set them to null, give the defaults:
  // no title, no name, no filters.
  if (!object) return options;
  if (!object->is_object()) return refuse("options must be an object");
  if (member(*object, "title")) {
    auto title = text_member(*object, "title", "options.");
    if (!title) return refuse(title.error());
    options.title = std::move(*title);
  }
  auto default_path = text_member(*object, "defaultPath", "options.");
  if (!default_path) return refuse(default_path.error());
  options.default_path = std::move(*default_path);
  if (const nlohmann::json* filters = member(*object, "filters")) {
    if (!filters->is_array()) return refuse("options.filters must be a list");
    for (const auto& entry : *filters) {
      if (!entry.is_object()) return refuse("each filter must be an object");
      auto name = text_member(entry, "name", "filter.");
      if (!name) return refuse(name.error());
      FileFilter filter{std::move(*name), {}};
      const nlohmann::json* extensions = member(entry, "extensions");
      // Unlike name, extensions is required: a filter without a list fails the whole parse.
      if (!extensions || !extensions->is_array()) {
        return refuse("filter.extensions must be a list");
      }
      for (const auto& extension : *extensions) {
        if (!extension.is_string()) return refuse("each extension must be text");
        filter.extensions.push_back(extension.get<std::string>());
      }
      options.filters.push_back(std::move(filter));
    }
  }
  return options;
}

void show_save_dialog(GtkWindow* parent, const SaveDialogOptions& options,
                      std::function<void(std::optional<std::string>)> done) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(options.title ? options.title->c_str() : DEFAULT_TITLE, parent,
                                  GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);

  // A path with a folder opens that folder with its name proposed; an existing
  // folder just opens; anything else opens where the user saves (without a
  // folder GTK would open the process's current directory). The folder goes
  // before the name, which setting a folder would clear.
  const std::filesystem::path proposed(options.default_path);
  std::error_code ec;
  // Example: "/home/u/Music/a.mp3" opens /home/u/Music with "a.mp3" proposed; a bare "a.mp3" or a
  // relative "sub/a.mp3" opens start_folder with only "a.mp3" proposed.
  if (!options.default_path.empty() && std::filesystem::is_directory(proposed, ec)) {
    gtk_file_chooser_set_current_folder(chooser, proposed.c_str());
  } else {
    std::filesystem::path folder;
    if (proposed.is_absolute() && proposed.has_parent_path()) {
      folder = proposed.parent_path();
    } else {
      folder = start_folder(options, user_save_folders());
    }
    if (!folder.empty()) gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    if (!options.default_path.empty()) {
      gtk_file_chooser_set_current_name(chooser, proposed.filename().c_str());
    }
  }

  for (const auto& filter : options.filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const auto& extension : filter.extensions) {
      // An extension "mp3" becomes the pattern "*.mp3".
      gtk_file_filter_add_pattern(gtk_filter, ("*." + extension).c_str());
    }
    // The chooser takes ownership of the new filter, so no unref follows.
    gtk_file_chooser_add_filter(chooser, gtk_filter);
  }

  // Freed by on_response, which also drops the dialog reference created above.
  auto* run = new DialogRun{dialog, std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), run);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

Plugin dialog_plugin() {
  CommandHandler save = [](const nlohmann::json& args, GtkWindow* window, CommandReply reply) {
    const auto options = parse_save_options(args);
    if (!options) {
      // Invalid arguments reject before any dialog appears, prefixed with the command's name.
      reply.reject("invalid arguments for plugin:dialog|save: " + options.error());
      return;
    }
    // std::function needs a copyable callable: the reply moves into a shared box.
    auto shared = std::make_shared<CommandReply>(std::move(reply));
    show_save_dialog(window, *options, [shared](std::optional<std::string> path) {
      if (path) {
        shared->resolve(*path);
      } else {
        // A cancelled dialog resolves with null rather than rejecting, so the page can tell a
        // cancel from a failure.
        shared->resolve(nullptr);
      }
    });
  };
  return Plugin{"dialog", {{"save", std::move(save)}}};
}

}  // namespace korvella::desktop
