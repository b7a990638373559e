#pragma once

#include <string>

#include "host/app.h"
#include "page_api/command.h"

namespace kestrovia::av {

// edit_export_open, edit_export_start, edit_export_frame, edit_export_packets, edit_export_push, edit_export_finish,
// edit_export_cancel: the export of an edited recording, drawn by the page and written here.
void register_edit_export_commands(page_api::CommandTable& table);

// A window is gone: its export ends and its partial file goes.
void edit_export_window_gone(host::App& app, const std::string& label);
// A window's page starts (`started`) or finishes loading: a new page ends the export the page before it ran.
void edit_export_page_load(host::App& app, const std::string& label, bool started);

}  // namespace kestrovia::av
