/*
 * Implements the GTK side of the host's open and save panels, share menu and file clipboard, each
 * answering its caller through a callback after the user acts. The panels use native file choosers
 * whose heap-held answer is passed to the response handler, which takes ownership, calls it once
 * and unreferences the dialog. The share menu keeps one ShareMenu record shared by its items and
 * its hide handler. The answered flag keeps the caller from hearing two answers, and idle
 * callbacks free the record and the menu afterwards. The clipboard offer keeps a ClipboardItem
 * that GTK hands back on each paste request and finally to clipboard_clear.
 */
#include "host/gtk/user_files_gtk.h"

#include <memory>

#include <gtk/gtk.h>

#include "core/file_url.h"

namespace kestrovia::host::gtk {

namespace {

// "png" matches "PNG" and "Png" too: the desktop's own files are named in any case.
std::string any_case_pattern(const std::string& extension) {
  // Each cased letter becomes a bracketed pair, so "png" gives "*.[pP][nN][gG]". Digits and other
  // uncased characters go in as they are.
  std::string pattern = "*.";
  for (char c : extension) {
    char lower = static_cast<char>(g_ascii_tolower(c));
    char upper = static_cast<char>(g_ascii_toupper(c));
    if (lower == upper) {
      pattern += c;
    } else {
      pattern += '[';
      pattern += lower;
      pattern += upper;
      pattern += ']';
    }
  }
  return pattern;
}

// The caller owns the returned list and every name in it, so each name is copied into a string and
// freed.
std::vector<std::string> chosen_files(GtkFileChooser* chooser) {
  std::vector<std::string> out;
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  for (GSList* f = files; f; f = f->next) {
    out.emplace_back(static_cast<char*>(f->data));
    g_free(f->data);
  }
  g_slist_free(files);
  return out;
}

// The answer is taken into a unique_ptr, which frees it on return. A cancel or close still calls
// it, with an empty list.
void on_open_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<OpenPanelAnswer> done(static_cast<OpenPanelAnswer*>(data));
  std::vector<std::string> files;
  if (response == GTK_RESPONSE_ACCEPT) files = chosen_files(GTK_FILE_CHOOSER(dialog));
  (*done)(std::move(files));
  // Releases the reference from gtk_file_chooser_native_new after the response has been handled.
  g_object_unref(dialog);
}

void on_save_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<SavePanelAnswer> done(static_cast<SavePanelAnswer*>(data));
  std::optional<std::string> place;
  if (response == GTK_RESPONSE_ACCEPT) {
    auto files = chosen_files(GTK_FILE_CHOOSER(dialog));
    // Only the first name is used. A cancel or an empty selection answers nullopt.
    if (!files.empty()) place = files.front();
  }
  (*done)(std::move(place));
  g_object_unref(dialog);
}

// Shared by every item of one share menu and by its hide handler. Only share_menu_closed deletes
// it.
struct ShareMenu {
  SharePickerAnswer done;
  bool answered = false;
};

void on_share_item(GtkMenuItem* item, gpointer data) {
  auto* menu = static_cast<ShareMenu*>(data);
  // Any activation after the first answer is ignored.
  if (menu->answered) return;
  menu->answered = true;
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "kestrovia-share-id"));
  // An item without id data answers nullopt, just as a dismissed menu does.
  menu->done(id ? std::optional<std::string>(id) : std::nullopt);
}

// Runs from idle after the hide, by which time an item activation has already answered if there
// was one. Otherwise the menu was dismissed and the answer is nullopt. This function owns and
// deletes the record.
gboolean share_menu_closed(gpointer data) {
  std::unique_ptr<ShareMenu> menu(static_cast<ShareMenu*>(data));
  if (!menu->answered) menu->done(std::nullopt);
  return G_SOURCE_REMOVE;
}

// An item is activated after the menu hides; the answer is settled once both have had their turn.
void on_share_menu_hidden(GtkWidget* widget, gpointer data) {
  // Queued before the destroy below, so idle sources of equal priority settle and free the record
  // before the menu goes.
  g_idle_add(share_menu_closed, data);
  // Disconnecting keeps a later hide from queueing a second delete of the same record.
  g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(on_share_menu_hidden), data);
  g_idle_add(
      [](gpointer w) -> gboolean {
        // The menu is destroyed from idle rather than inside its own hide signal, because the
        // activation still has to reach its item.
        gtk_widget_destroy(GTK_WIDGET(w));
        return G_SOURCE_REMOVE;
      },
      widget);
}

// What the clipboard offers while this process owns it: the file's URL and optional PNG bytes. It
// is freed by clipboard_clear.
struct ClipboardItem {
  std::string uri;
  std::optional<std::string> png;
};

// The info numbers GTK passes back to clipboard_get to name the requested target.
enum ClipboardTarget : guint { kUriList = 1, kGnomeFiles = 2, kPng = 3, kText = 4 };

void clipboard_get(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
  auto* item = static_cast<ClipboardItem*>(data);
  std::string bytes;
  switch (info) {
    // A URI list ends its line with CRLF. The gnome-copied-files form starts with the operation,
    // here a copy, and then the URI.
    case kUriList: bytes = item->uri + "\r\n"; break;
    case kGnomeFiles: bytes = "copy\n" + item->uri; break;
    case kText: bytes = item->uri; break;
    case kPng:
      // The PNG target is offered only when bytes exist, so this branch always has data in
      // practice.
      if (item->png) bytes = *item->png;
      break;
    // An unknown target gets no data set.
    default: return;
  }
  // Format 8 marks the data as a plain byte sequence.
  gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                         reinterpret_cast<const guchar*>(bytes.data()), static_cast<gint>(bytes.size()));
}

void clipboard_clear(GtkClipboard*, gpointer data) {
  delete static_cast<ClipboardItem*>(data);
}

}  // namespace

// The filter turns each extension into an any-case pattern, and it is the only filter added.
void show_open_panel(GtkWindow* parent, const OpenPanelRequest& request, OpenPanelAnswer done) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(request.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, request.multiple);
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, request.filter_name.c_str());
  for (const auto& extension : request.extensions)
    gtk_file_filter_add_pattern(filter, any_case_pattern(extension).c_str());
  gtk_file_chooser_add_filter(chooser, filter);
  // The answer moves to the heap, and on_open_response takes ownership of it.
  g_signal_connect(dialog, "response", G_CALLBACK(on_open_response), new OpenPanelAnswer(std::move(done)));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void show_save_panel(GtkWindow* parent, const std::string& suggested_name, SavePanelAnswer done) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new("Save", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // The chooser asks the user before an existing file is replaced.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_current_name(chooser, suggested_name.c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(on_save_response), new SavePanelAnswer(std::move(done)));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void show_share_menu(GtkWidget* parent, std::optional<PageRect> anchor, const std::vector<ShareItem>& items,
                     SharePickerAnswer done) {
  // Freed by share_menu_closed after the menu hides.
  auto* state = new ShareMenu{std::move(done)};
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.title.c_str());
    g_object_set_data_full(G_OBJECT(entry), "kestrovia-share-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(on_share_item), state);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  g_signal_connect(menu, "hide", G_CALLBACK(on_share_menu_hidden), state);
  // A parent without a GdkWindow, or no parent at all, makes the menu open at the pointer.
  GdkWindow* window = parent ? gtk_widget_get_window(parent) : nullptr;
  if (window) {
    // Without an anchor the menu opens over the whole page, from its top edge.
    GdkRectangle rect{0, 0, gtk_widget_get_allocated_width(parent), gtk_widget_get_allocated_height(parent)};
    if (anchor) {
      // The anchor's coordinates are truncated to ints. A rect anchor of NORTH_WEST with a menu
      // anchor of SOUTH_WEST puts the menu's bottom-left corner on the rectangle's top-left
      // corner.
      rect = GdkRectangle{static_cast<int>(anchor->x), static_cast<int>(anchor->y), static_cast<int>(anchor->width),
                          static_cast<int>(anchor->height)};
    }
    gtk_menu_popup_at_rect(GTK_MENU(menu), window, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_SOUTH_WEST, nullptr);
  } else {
    gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
  }
}

bool clipboard_set_file(const std::string& path, const std::optional<std::string>& png) {
  // The item is handed to GTK with the offer, and clipboard_clear frees it when ownership ends.
  auto* item = new ClipboardItem{core::file_url(path), png};
  std::vector<GtkTargetEntry> targets = {
      {const_cast<gchar*>("text/uri-list"), 0, kUriList},
      {const_cast<gchar*>("x-special/gnome-copied-files"), 0, kGnomeFiles},
      {const_cast<gchar*>("UTF8_STRING"), 0, kText},
  };
  // image/png is offered only when PNG bytes are given.
  if (png) targets.push_back({const_cast<gchar*>("image/png"), 0, kPng});
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gboolean taken = gtk_clipboard_set_with_data(clipboard, targets.data(), static_cast<guint>(targets.size()),
                                               clipboard_get, clipboard_clear, item);
  // When setting fails, GTK keeps no hold on the item, so it is deleted here. On success,
  // clipboard_clear owns it.
  if (!taken) delete item;
  return taken;
}

}  // namespace kestrovia::host::gtk
