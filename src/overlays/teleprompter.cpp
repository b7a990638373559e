/*
 * Opens and closes the teleprompter window through the host, and saves its frame per display in
 * the settings store. Saving reads the whole stored map, replaces one display's entry and writes
 * every entry back under the one key, so the other displays' frames are kept.
 */
#include "overlays/teleprompter.h"

#include "services/store.h"
#include "page_api/windows.h"

namespace kestrovia::overlays {

core::Result<Json> teleprompter_open(host::App& app) {
  auto opened = page_api::open_window(app, page_api::WindowKind::Teleprompter, "teleprompter", std::nullopt);
  if (!opened) return core::fail(opened.error());
  // Sent only after the window opened or was already open; a failed open answers the error and
  // tells no window.
  app.host.emit("teleprompter://open", Json(true));
  return Json(nullptr);
}

core::Result<Json> teleprompter_close(host::App& app) {
  // With no window of that label, closing answers null without asking the host to close anything.
  if (!app.host.window("teleprompter")) return Json(nullptr);
  if (auto closed = app.host.close("teleprompter"); !closed) {
    return core::fail(core::AppError::shell(closed.error().message));
  }
  return Json(nullptr);
}

core::VoidResult teleprompter_store_frame(host::App& app, const std::string& display, const SavedFrame& frame) {
  auto store = app.states.try_get<services::Store>();
  if (!store) return core::fail(core::AppError::shell("the store is not open yet"));
  auto text = load_stored_place(app, kTeleprompterFramesKey);
  // Absent or unreadable stored text starts from an empty map, so only this display's frame is
  // written.
  auto frames = text ? teleprompter_frames_load(*text) : std::map<std::string, SavedFrame>{};
  frames[display] = frame;
  // The map orders the displays by their names' bytes; each record keeps its fields' order.
  Json out = Json::object();
  for (const auto& [name, f] : frames) {
    Json record = Json::object();
    record["x"] = f.x;
    record["y"] = f.y;
    record["width"] = f.width;
    record["height"] = f.height;
    out[name] = std::move(record);
  }
  return services::store_write_value(app, *store, kTeleprompterFramesKey, core::dump_json(out));
}

}  // namespace kestrovia::overlays
