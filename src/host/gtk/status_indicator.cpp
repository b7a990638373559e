/*
 * Puts a status item in the desktop's status area through libayatana-appindicator and turns each
 * StatusItemView into its icon, title, label and a GTK menu. The constructor creates the indicator
 * and one menu that lives as long as the object. show() empties that menu and appends fresh items
 * on every call. Each non-separator item carries its entry id as object data, and its activation
 * reaches Impl::on_activate, which hands the id to the callback from an idle source. Keyboard
 * hints are parsed into GTK keyvals and modifiers and are only displayed on the item's accel
 * label, not bound as shortcuts.
 */
#include "host/gtk/status_indicator.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cctype>
#include <map>
#include <vector>

namespace kestrovia::host::gtk {

namespace {

// The key hint of a menu entry in GTK's terms. The hints show global shortcuts, where Cmd is the Super
// key; false when the text has no GTK form.
bool parse_hint(const std::string& text, guint& key, GdkModifierType& mods) {
  // Both outputs are reset first, so a false return never leaves a key from an earlier call
  // behind.
  key = 0;
  mods = GdkModifierType(0);
  std::vector<std::string> parts;
  std::string part;
  // The text is split on '+', but a '+' that starts a part is kept as text, so "Ctrl++" gives the
  // parts "Ctrl" and "+", and the plus key can be named.
  for (char c : text) {
    if (c == '+' && !part.empty()) {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  // Empty text yields no parts and no key.
  if (parts.empty()) return false;
  // Every part but the last is a modifier, compared without case, and one unknown modifier rejects
  // the whole hint.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m = parts[i];
    for (auto& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // CmdOrCtrl maps to Control here, while a plain Cmd maps to Super below.
    if (m == "ctrl" || m == "control" || m == "cmdorctrl" || m == "commandorcontrol") {
      mods = GdkModifierType(mods | GDK_CONTROL_MASK);
    } else if (m == "shift") {
      mods = GdkModifierType(mods | GDK_SHIFT_MASK);
    } else if (m == "alt" || m == "option") {
      // Alt and Option share GDK's Mod1 mask.
      mods = GdkModifierType(mods | GDK_MOD1_MASK);
    } else if (m == "cmd" || m == "command" || m == "super" || m == "meta") {
      mods = GdkModifierType(mods | GDK_SUPER_MASK);
    } else {
      return false;
    }
  }
  const std::string& k = parts.back();
  // A single character is lowercased before lookup, so "Ctrl+A" gives the keyval of 'a' with the
  // Control mask.
  if (k.size() == 1) {
    key = gdk_unicode_to_keyval(static_cast<guint32>(std::tolower(static_cast<unsigned char>(k[0]))));
  } else {
    // Web-style names are translated to GDK keyval names. A name missing from the table, such as
    // F5, is passed to GDK as written.
    static const std::map<std::string, std::string> kNames = {
        {"Enter", "Return"}, {"Escape", "Escape"},     {"Space", "space"},       {"Tab", "Tab"},
        {"Backspace", "BackSpace"}, {"Delete", "Delete"}, {"ArrowUp", "Up"},    {"ArrowDown", "Down"},
        {"ArrowLeft", "Left"},      {"ArrowRight", "Right"}, {"PageUp", "Page_Up"}, {"PageDown", "Page_Down"}};
    auto it = kNames.find(k);
    key = gdk_keyval_from_name(it != kNames.end() ? it->second.c_str() : k.c_str());
  }
  // An unknown name comes back from GDK as VoidSymbol, and either that or 0 makes the hint
  // unusable.
  return key != 0 && key != GDK_KEY_VoidSymbol;
}

}  // namespace

// The GTK state behind StatusIndicator. Menu item handlers receive a raw pointer to it as their
// user data.
struct StatusIndicator::Impl {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  // Receives an entry's id; it is set once by the constructor.
  std::function<void(const std::string&)> chosen;
  bool building = false;  // check items report their new state while the menu is built

  static void on_activate(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Activations fired while show() sets check states are ignored, so a rebuild never reports a
    // choice.
    if (self->building) return;
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "kestrovia-id"));
    // Separators carry no id, and every other item gets one in show().
    if (!id) return;
    // The menu is rebuilt when the choice changes the model: never from inside its own signal.
    auto* task = new std::pair<Impl*, std::string>(self, id);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* t = static_cast<std::pair<Impl*, std::string>*>(data);
          t->first->chosen(t->second);
          return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::pair<Impl*, std::string>*>(data); });
  }
};

// The indicator id is the given id after a "kestrovia-" prefix. The indicator starts with the
// themed camera-photo icon and is active at once.
StatusIndicator::StatusIndicator(const std::string& id, std::function<void(const std::string& id)> chosen)
    : impl_(std::make_unique<Impl>()) {
  impl_->chosen = std::move(chosen);
  std::string name = "kestrovia-" + id;
  impl_->indicator = app_indicator_new(name.c_str(), "camera-photo", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  impl_->menu = gtk_menu_new();
  // gtk_menu_new returns a floating reference. Sinking it gives this object its own reference,
  // which the destructor releases after destroying the menu.
  g_object_ref_sink(impl_->menu);
  app_indicator_set_menu(impl_->indicator, GTK_MENU(impl_->menu));
}

StatusIndicator::~StatusIndicator() {
  if (impl_->indicator) g_object_unref(impl_->indicator);
  if (impl_->menu) {
    // Destroying the menu first takes down its items and their handlers before the last reference
    // is dropped.
    gtk_widget_destroy(impl_->menu);
    g_object_unref(impl_->menu);
  }
}

void StatusIndicator::show(const StatusItemView& view) {
  // The bundle's icon when the theme has one, else a camera.
  const char* icon = !view.icon.empty() && gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), view.icon.c_str())
                         ? view.icon.c_str()
                         : "camera-photo";
  app_indicator_set_icon_full(impl_->indicator, icon, view.tooltip.c_str());
  // The status area shows the title as the item's name where it has no tooltip of its own.
  app_indicator_set_title(impl_->indicator, view.tooltip.c_str());
  // The title is shown as the label beside the icon. The empty guide string reserves no width for
  // it.
  app_indicator_set_label(impl_->indicator, view.title.c_str(), "");

  // Set before any widget is touched and cleared only after the last item is added, so activations
  // emitted by set_active during the rebuild are dropped.
  impl_->building = true;
  GList* children = gtk_container_get_children(GTK_CONTAINER(impl_->menu));
  // Destroying each old item also removes it from the menu and frees its id data.
  for (GList* c = children; c; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
  g_list_free(children);
  for (const auto& e : view.menu) {
    GtkWidget* w = nullptr;
    switch (e.kind) {
      case StatusMenuEntry::Kind::Separator:
        w = gtk_separator_menu_item_new();
        break;
      case StatusMenuEntry::Kind::Check:
        w = gtk_check_menu_item_new_with_label(e.label.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), e.checked);
        break;
      case StatusMenuEntry::Kind::Item:
        w = gtk_menu_item_new_with_label(e.label.c_str());
        break;
    }
    // Separators get no sensitivity, id or handler.
    if (e.kind != StatusMenuEntry::Kind::Separator) {
      gtk_widget_set_sensitive(w, e.enabled);
      // The widget owns this copy of the id and frees it with g_free when it is destroyed.
      g_object_set_data_full(G_OBJECT(w), "kestrovia-id", g_strdup(e.id.c_str()), g_free);
      g_signal_connect(w, "activate", G_CALLBACK(&Impl::on_activate), impl_.get());
      guint key = 0;
      GdkModifierType mods{};
      // An absent or unparsable hint leaves the item without shortcut text.
      if (e.accelerator && parse_hint(*e.accelerator, key, mods)) {
        // The label child is checked to be an accel label before the cast.
        if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(w)); label && GTK_IS_ACCEL_LABEL(label)) {
          gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
        }
      }
    }
    // New items stay hidden until shown.
    gtk_widget_show(w);
    gtk_menu_shell_append(GTK_MENU_SHELL(impl_->menu), w);
  }
  impl_->building = false;
}

}  // namespace kestrovia::host::gtk
