#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/user_files.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;

// The window host's panels, share menu and file clipboard, on GTK. Main thread only.
namespace kestrovia::host::gtk {

void show_open_panel(GtkWindow* parent, const OpenPanelRequest& request, OpenPanelAnswer done);
void show_save_panel(GtkWindow* parent, const std::string& suggested_name, SavePanelAnswer done);
// A menu of the services, placed under the page rectangle of `parent` (at the pointer without a window).
void show_share_menu(GtkWidget* parent, std::optional<PageRect> anchor, const std::vector<ShareItem>& items,
                     SharePickerAnswer done);
bool clipboard_set_file(const std::string& path, const std::optional<std::string>& png);

}  // namespace kestrovia::host::gtk
