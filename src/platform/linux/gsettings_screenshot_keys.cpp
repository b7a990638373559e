/*
 * Switches the desktop's screenshot keyboard shortcuts on and off through GSettings.
 * screenshot_settings maps each shortcut id to one or more schema and key pairs; find_setting
 * picks the first pair that is installed, and key_on reads whether that key currently holds an
 * accelerator. set_enabled empties a key to switch it off or resets it to its default to switch it
 * on, and syncs after any write.
 */
#include "platform/linux/gsettings_screenshot_keys.h"

#include <gio/gio.h>

#include <memory>

#include <fmt/format.h>

#include "platform/linux/gsettings_ptr.h"

namespace kestrovia::platform {

namespace {

// The settings object of the id's key, with the key's name; none when the desktop has no such key.
struct Found {
  std::unique_ptr<GSettings, GSettingsUnref> settings;
  const char* key = nullptr;
};

// Id "28" first tries the shell's keybindings and falls back to the settings daemon's media keys
// when that schema or key is not installed.
std::optional<Found> find_setting(const std::string& id) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return std::nullopt;
  for (const auto& s : screenshot_settings()) {
    if (id != s.id) continue;
    std::unique_ptr<GSettingsSchema, GSettingsUnref> schema(g_settings_schema_source_lookup(source, s.schema, TRUE));
    if (!schema || !g_settings_schema_has_key(schema.get(), s.key)) continue;
    Found f;
    f.settings.reset(g_settings_new_full(schema.get(), nullptr, nullptr));
    f.key = s.key;
    return f;
  }
  return std::nullopt;
}

// A list counts as bound when any entry is non-empty, so ["", "<Super>p"] is bound; types other
// than a string or a list of strings count as unbound.
bool holds_binding(GVariant* value) {
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY)) {
    gsize n = 0;
    // Only the array is copied; the strings stay owned by `value`, so g_free of the array alone is
    // enough.
    const gchar** items = g_variant_get_strv(value, &n);
    bool any = false;
    for (gsize i = 0; i < n && !any; ++i) any = items[i][0] != '\0';
    g_free(items);
    return any;
  }
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) return g_variant_get_string(value, nullptr)[0] != '\0';
  return false;
}

bool key_on(const Found& f) {
  std::unique_ptr<GVariant, GSettingsUnref> value(g_settings_get_value(f.settings.get(), f.key));
  return value && holds_binding(value.get());
}

}  // namespace

const std::vector<ScreenshotSetting>& screenshot_settings() {
  static const std::vector<ScreenshotSetting> table = {
      {"28", "org.gnome.shell.keybindings", "screenshot"},
      {"28", "org.gnome.settings-daemon.plugins.media-keys", "screenshot"},
      {"29", "org.gnome.settings-daemon.plugins.media-keys", "screenshot-clip"},
      {"30", "org.gnome.settings-daemon.plugins.media-keys", "area-screenshot"},
      {"31", "org.gnome.settings-daemon.plugins.media-keys", "area-screenshot-clip"},
      {"184", "org.gnome.shell.keybindings", "show-screenshot-ui"},
  };
  return table;
}

// An id with no installed key reads as off (false), never as unknown.
std::optional<bool> GSettingsScreenshotKeys::enabled(const std::string& id) {
  auto found = find_setting(id);
  if (!found) return false;
  return key_on(*found);
}

// Returns at the first key that cannot be written. Keys already in the wanted state are skipped,
// so asking for the current state writes nothing and does not sync.
core::Result<bool> GSettingsScreenshotKeys::set_enabled(const std::vector<std::string>& ids, bool on) {
  bool changed = false;
  for (const auto& id : ids) {
    auto found = find_setting(id);
    if (!found || key_on(*found) == on) continue;
    bool written = true;
    if (on) {
      // Switching on restores the schema's default instead of any earlier custom accelerator.
      g_settings_reset(found->settings.get(), found->key);
    } else {
      std::unique_ptr<GVariant, GSettingsUnref> current(g_settings_get_value(found->settings.get(), found->key));
      // The empty value must have the key's own type, or GSettings rejects it.
      GVariant* empty = g_variant_is_of_type(current.get(), G_VARIANT_TYPE_STRING_ARRAY)
                            ? g_variant_new_strv(nullptr, 0)
                            : g_variant_new_string("");
      written = g_settings_set_value(found->settings.get(), found->key, empty);
    }
    if (!written) {
      return core::fail(core::AppError::invalid(fmt::format(
          "The desktop's keyboard shortcuts could not be written: the key {} is not writable", found->key)));
    }
    changed = true;
  }
  // The desktop reads its bindings live: a write that reached the settings backend applies at once.
  if (changed) g_settings_sync();
  return true;
}

}  // namespace kestrovia::platform
