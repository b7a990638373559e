/*
 * Finds which actions of this program GNOME's custom keyboard shortcuts run.
 * gnome_shortcut_actions checks XDG_CURRENT_DESKTOP for a GNOME session, reads the settings
 * daemon's list of custom keybinding paths, and for each entry with a key bound passes its command
 * to shortcut_action_of. That function splits the command by shell rules, checks that the first
 * word resolves to `self`, and takes the argument of the first --shortcut option.
 */
#include "platform/linux/gnome_custom_shortcuts.h"

#include <gio/gio.h>

#include <cstdlib>
#include <memory>

#include "core/paths.h"
#include "platform/linux/gsettings_ptr.h"

namespace kestrovia::platform {

namespace {

namespace fs = std::filesystem;

constexpr const char* kListSchema = "org.gnome.settings-daemon.plugins.media-keys";
constexpr const char* kListKey = "custom-keybindings";
constexpr const char* kEntrySchema = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";

// With a slash the word is taken as a path; otherwise the search path is consulted. The error_code
// form makes a missing file compare unequal instead of throwing.
bool is_self(const std::string& program, const fs::path& self) {
  std::error_code ec;
  if (program.empty()) return false;
  if (program.find('/') != std::string::npos) return fs::equivalent(program, self, ec);
  const auto found = core::search_path_file(program);
  return found && fs::equivalent(*found, self, ec);
}

}  // namespace

std::optional<std::string> shortcut_action_of(std::string_view command, const fs::path& self) {
  const std::string text(command);
  gchar** argv = nullptr;
  gint argc = 0;
  // A command the shell rules cannot split, such as one with an unclosed quote, yields no action.
  if (!g_shell_parse_argv(text.c_str(), &argc, &argv, nullptr)) return std::nullopt;
  std::optional<std::string> action;
  if (argc > 0 && is_self(argv[0], self)) {
    for (gint i = 1; i < argc && !action; ++i) {
      const std::string_view arg = argv[i];
      // "--shortcut" followed by an empty word, or "--shortcut=" with nothing after its 11
      // characters, gives no action; `kestrovia --shortcut=capture` gives "capture", and the first
      // match ends the loop.
      if (arg == "--shortcut" && i + 1 < argc && argv[i + 1][0] != '\0') action = argv[i + 1];
      else if (arg.starts_with("--shortcut=") && arg.size() > 11) action = std::string(arg.substr(11));
    }
  }
  g_strfreev(argv);
  return action;
}

std::set<std::string> gnome_shortcut_actions(const fs::path& self) {
  std::set<std::string> actions;
  // Only GNOME runs them; elsewhere the list may linger from another session but does nothing.
  const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
  bool gnome = false;
  // The variable is a colon-separated list, so "ubuntu:GNOME" matches on its second entry.
  for (std::string_view rest = desktops ? desktops : ""; !rest.empty() && !gnome;) {
    const auto colon = rest.find(':');
    gnome = rest.substr(0, colon) == "GNOME";
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
  }
  if (!gnome) return actions;
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return actions;
  // Recursive lookup also searches parent sources; if either schema is not installed, the result
  // is empty.
  std::unique_ptr<GSettingsSchema, GSettingsUnref> list_schema(g_settings_schema_source_lookup(source, kListSchema, TRUE));
  std::unique_ptr<GSettingsSchema, GSettingsUnref> entry_schema(g_settings_schema_source_lookup(source, kEntrySchema, TRUE));
  if (!list_schema || !entry_schema || !g_settings_schema_has_key(list_schema.get(), kListKey)) return actions;
  std::unique_ptr<GSettings, GSettingsUnref> list(g_settings_new_full(list_schema.get(), nullptr, nullptr));
  // Each string is the settings path of one relocatable custom-keybinding entry.
  gchar** paths = g_settings_get_strv(list.get(), kListKey);
  for (gchar** p = paths; p && *p; ++p) {
    // A relocatable schema's path ends with a slash; a malformed entry would make GIO abort.
    const std::string_view path = *p;
    if (path.empty() || path.front() != '/' || path.back() != '/' || path.find("//") != std::string_view::npos) continue;
    std::unique_ptr<GSettings, GSettingsUnref> entry(g_settings_new_full(entry_schema.get(), nullptr, *p));
    gchar* binding = g_settings_get_string(entry.get(), "binding");
    gchar* command = g_settings_get_string(entry.get(), "command");
    // An entry whose binding is empty has no key and cannot run, so it is skipped.
    if (binding && *binding && command) {
      if (auto action = shortcut_action_of(command, self)) actions.insert(*action);
    }
    g_free(binding);
    g_free(command);
  }
  g_strfreev(paths);
  return actions;
}

}  // namespace kestrovia::platform
