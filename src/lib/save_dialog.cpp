/*
 * Parses the page's save-dialog arguments and shows a GTK native save chooser that answers
 * asynchronously. The "save" handler of dialog_plugin runs parse_save_options and rejects the
 * reply on bad arguments before any dialog appears. Otherwise show_save_dialog puts the dialog and
 * the callback together in a heap DialogRun. on_response frees both and passes on the chosen path
 * or nothing, which the handler turns into a path string or JSON null.
 */
#include "save_dialog.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <stdexcept>

namespace korvella {

namespace {

constexpr const char* DEFAULT_TITLE = "Save File";

// JSON null counts as absent, so {"title": null} behaves like no title.
const nlohmann::json* member(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Absent or null gives ""; any other non-string throws with where and name joined, such as
// "options.title must be text".
std::string text_member(const nlohmann::json& object, const char* name, const char* where) {
  const nlohmann::json* value = member(object, name);
  if (!value) return {};
  if (!value->is_string()) throw std::invalid_argument(std::string(where) + name + " must be text");
  return value->get<std::string>();
}

struct DialogRun {
  GtkFileChooserNative* dialog;
  std::function<void(std::optional<std::string>)> done;
};

// The dialog reference and run are released before done runs, so done may open another dialog;
// done is moved out first because delete destroys it. Cancel or close gives nothing, and so does
// an accepted chooser that reports no filename.
void on_response(GtkNativeDialog*, gint response, gpointer data) {
  auto* run = static_cast<DialogRun*>(data);
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(run->dialog))) {
      chosen = file;
      g_free(file);
    }
  }
  g_object_unref(run->dialog);
  auto done = std::move(run->done);
  delete run;
  done(std::move(chosen));
}

}  // namespace

SaveDialogOptions parse_save_options(const nlohmann::json& args) {
  SaveDialogOptions options;
  // Arguments that are not an object, or lack "options", give the defaults: DEFAULT_TITLE, no
  // proposed path and no filters.
  const nlohmann::json* object = args.is_object() ? member(args, "options") : nullptr;
  if (!object) return options;
  if (!object->is_object()) throw std::invalid_argument("options must be an object");
  // The member check keeps title at nullopt when it is absent, so the default title is used
  // instead of "".
  if (member(*object, "title")) options.title = text_member(*object, "title", "options.");
  options.default_path = text_member(*object, "defaultPath", "options.");
  if (const nlohmann::json* filters = member(*object, "filters")) {
    if (!filters->is_array()) throw std::invalid_argument("options.filters must be a list");
    for (const auto& entry : *filters) {
      if (!entry.is_object()) throw std::invalid_argument("each filter must be an object");
      // A filter's name may be absent and becomes ""; its extensions list is required, though an
      // empty list is accepted.
      FileFilter filter{text_member(entry, "name", "filter."), {}};
      const nlohmann::json* extensions = member(entry, "extensions");
      if (!extensions || !extensions->is_array()) {
        throw std::invalid_argument("filter.extensions must be a list");
      }
      for (const auto& extension : *extensions) {
        if (!extension.is_string()) throw std::invalid_argument("each extension must be text");
        filter.extensions.push_back(extension.get<std::string>());
      }
      options.filters.push_back(std::move(filter));
    }
  }
  return options;
}

void show_save_dialog(GtkWindow* parent, const SaveDialogOptions& options,
                      std::function<void(std::optional<std::string>)> done) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      options.title ? options.title->c_str() : DEFAULT_TITLE, parent, GTK_FILE_CHOOSER_ACTION_SAVE,
      "_Save", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);

  // A bare name is proposed in the dialog's folder; a path with a folder opens
  // that folder with its name proposed; an existing folder just opens.
  const std::filesystem::path proposed(options.default_path);
  std::error_code ec;
  // With ec, a failed check counts as "not a folder", so the path is then treated as a name.
  if (!options.default_path.empty() && std::filesystem::is_directory(proposed, ec)) {
    gtk_file_chooser_set_current_folder(chooser, proposed.c_str());
  } else if (!options.default_path.empty()) {
    // "/home/u/a.mp3" opens /home/u and proposes "a.mp3"; a relative "sub/a.mp3" keeps the
    // dialog's folder and proposes only "a.mp3".
    if (proposed.is_absolute() && proposed.has_parent_path()) {
      gtk_file_chooser_set_current_folder(chooser, proposed.parent_path().c_str());
    }
    gtk_file_chooser_set_current_name(chooser, proposed.filename().c_str());
  }

  for (const auto& filter : options.filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const auto& extension : filter.extensions) {
      // The extension "mp3" becomes the pattern "*.mp3".
      gtk_file_filter_add_pattern(gtk_filter, ("*." + extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, gtk_filter);
  }

  // on_response deletes run and drops the dialog reference.
  auto* run = new DialogRun{dialog, std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), run);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

Plugin dialog_plugin() {
  CommandHandler save = [](const nlohmann::json& args, GtkWindow* window, CommandReply reply) {
    SaveDialogOptions options;
    try {
      options = parse_save_options(args);
    } catch (const std::invalid_argument& e) {
      reply.reject(std::string("invalid arguments for plugin:dialog|save: ") + e.what());
      return;
    }
    // std::function needs a copyable callable: the reply moves into a shared box.
    auto shared = std::make_shared<CommandReply>(std::move(reply));
    show_save_dialog(window, options, [shared](std::optional<std::string> path) {
      if (path) {
        shared->resolve(*path);
      } else {
        // The page gets null for a dialog closed without a choice.
        shared->resolve(nullptr);
      }
    });
  };
  return Plugin{"dialog", {{"save", std::move(save)}}};
}

}  // namespace korvella
