/*
 * Builds the menu-bar status item and keeps its menu in step with recording, shortcuts and
 * uploads. build_tray registers a shared TrayMenu, creates the status item with a fixed list, and
 * keeps the Pause item, the tools and the uploads separator in `held` until they are needed. A
 * recording state is stored under status_mutex and then settled on the main thread, which reads
 * back the last stored state and adds, relabels or removes entries. Menu clicks come through
 * on_tray_menu_event and go to the owners' callbacks, to window openers or to quit. Key hints and
 * upload items are rewritten on the main thread from copies of their inputs.
 */
#include "shell/tray.h"

#include <algorithm>

#include "capture/capture_state.h"
#include "core/log.h"
#include "page_api/flags.h"
#include "shell/menu.h"
#include "page_api/windows.h"

namespace kestrovia::shell {

using namespace page_api;

namespace {

constexpr std::string_view kTarget = "kestrovia_lib::tray";
using Entry = host::StatusMenuEntry;

// Entries made by item, check and separator all get the same two trailing flags, so they differ
// only in kind, label and accelerator.
Entry item(std::string id, std::string label, std::optional<std::string> accelerator = std::nullopt) {
  return Entry{Entry::Kind::Item, std::move(id), std::move(label), std::move(accelerator), true, false};
}

Entry check(std::string id, std::string label) {
  return Entry{Entry::Kind::Check, std::move(id), std::move(label), std::nullopt, true, false};
}

Entry separator(std::string id) {
  return Entry{Entry::Kind::Separator, std::move(id), {}, std::nullopt, true, false};
}

// Null before build_tray has registered TrayMenu, which is why each public function checks the
// result.
std::shared_ptr<TrayMenu> tray_menu(host::App& app) {
  return app.states.try_get<TrayMenu>();
}

// Recording and Paused both fall to the default, since either can be stopped from this item.
const char* record_label(TrayRecordingState s) {
  switch (s) {
    case TrayRecordingState::Idle: return "Start Recording";
    case TrayRecordingState::Saving: return "Saving Recording\u2026";
    default: return "Stop Recording";
  }
}

const char* tooltip(TrayRecordingState s) {
  switch (s) {
    case TrayRecordingState::Recording: return "Kestrovia \u2014 recording";
    case TrayRecordingState::Paused: return "Kestrovia \u2014 recording paused";
    case TrayRecordingState::Saving: return "Kestrovia \u2014 saving the recording";
    case TrayRecordingState::Idle: break;
  }
  return "Kestrovia";
}

// Paused counts as running, so Pause/Resume and the tools stay in the menu while paused.
bool running(TrayRecordingState s) {
  return s == TrayRecordingState::Recording || s == TrayRecordingState::Paused;
}

// Returns a copy taken under held_mutex; an id missing from the map yields a bare separator with
// that id, so callers always have something to insert.
Entry held(TrayMenu& menu, std::string_view id) {
  std::lock_guard lock(menu.held_mutex);
  auto it = menu.held.find(id);
  return it == menu.held.end() ? separator(std::string(id)) : it->second;
}

// Outside a recording, Pause is taken out if present; while recording, it is relabelled or
// inserted just below Record. Example: Record at index 5 puts Pause at 6; with no Record it goes
// to index 0.
void show_pause(TrayMenu& menu, TrayRecordingState s) {
  auto& status = *menu.item;
  if (!running(s)) {
    if (status.index_of(kPauseItem)) {
      if (auto removed = status.remove(kPauseItem); !removed) {
        core::log_warn(kTarget, "tray: could not hide Pause: {}", removed.error().message);
      }
    }
    return;
  }
  const char* label = s == TrayRecordingState::Recording ? "Pause Recording" : "Resume Recording";
  {
    std::lock_guard lock(menu.held_mutex);
    // The held copy gets the label first, so a later insert from `held` already reads Pause or
    // Resume correctly.
    menu.held[std::string(kPauseItem)].label = label;
  }
  if (status.index_of(kPauseItem)) {
    (void)status.set_label(kPauseItem, label);
    return;
  }
  auto record = status.index_of(kRecordItem);
  if (auto inserted = status.insert(record ? *record + 1 : 0, held(menu, kPauseItem)); !inserted) {
    core::log_warn(kTarget, "tray: could not show Pause: {}", inserted.error().message);
  }
}

// Outside a recording, removes the tools separator and every tool; while recording, enables the
// tools only in Recording and inserts them below Pause when they are not yet shown.
void show_tools(TrayMenu& menu, TrayRecordingState s) {
  auto& status = *menu.item;
  if (!running(s)) {
    // The tools separator marks whether the tools are in the menu; without it there is nothing to
    // take out.
    if (!status.index_of(kToolsSeparator)) return;
    (void)status.remove(kToolsSeparator);
    for (const auto& tool : menu.tools) {
      (void)status.set_checked(tool, false);
      if (auto removed = status.remove(tool); !removed) {
        core::log_warn(kTarget, "tray: could not hide a recording tool: {}", removed.error().message);
      }
    }
    return;
  }
  // Paused keeps the tools visible but disabled and unchecked, both in `held` and in the menu.
  const bool enabled = s == TrayRecordingState::Recording;
  {
    std::lock_guard lock(menu.held_mutex);
    for (const auto& tool : menu.tools) {
      auto& entry = menu.held[tool];
      entry.enabled = enabled;
      if (!enabled) entry.checked = false;
    }
  }
  for (const auto& tool : menu.tools) {
    (void)status.set_enabled(tool, enabled);
    if (!enabled) (void)status.set_checked(tool, false);
  }
  // Tools already shown only needed their enabled state, which was just set.
  if (status.index_of(kToolsSeparator)) return;
  auto pause = status.index_of(kPauseItem);
  // The tools go right below Pause, so if Pause is not in the menu they stay out too.
  if (!pause) return;
  // Separator first, then each tool with its check mark cleared. Example: Pause at 7 gives the
  // separator 8, auto_scroll 9, draw_pen 10, draw_ellipse 11, draw_rect 12.
  std::vector<Entry> entries = {held(menu, kToolsSeparator)};
  for (const auto& tool : menu.tools) {
    auto entry = held(menu, tool);
    entry.checked = false;
    entries.push_back(std::move(entry));
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (auto inserted = status.insert(*pause + 1 + i, entries[i]); !inserted) {
      core::log_warn(kTarget, "tray: could not show the recording tools: {}", inserted.error().message);
      // Each index assumes the earlier inserts succeeded, so the loop stops at the first failure
      // instead of leaving gaps.
      break;
    }
  }
}

// Brings the menu to the state stored last. Runs on the main thread, so two of these never interleave,
// and the one that runs last reads the last state stored, whichever caller stored it.
void settle_menu(host::App& app, TrayMenu& menu) {
  // Copied under status_mutex and released before the menu is touched; tray_show_status takes the
  // same lock itself.
  TrayRecordingState s;
  {
    std::lock_guard lock(menu.status_mutex);
    s = menu.shown;
  }
  tray_show_status(app);
  (void)menu.item->set_label(kRecordItem, record_label(s));
  (void)menu.item->set_enabled(kRecordItem, s != TrayRecordingState::Saving);
  show_pause(menu, s);
  show_tools(menu, s);
}

// `state` is evaluated while status_mutex is held, so racing callers store in lock order. Nothing
// is stored before the status item exists.
void store_and_settle(host::App& app, const std::function<TrayRecordingState()>& state) {
  auto menu = tray_menu(app);
  if (!menu || !menu->item) return;
  {
    std::lock_guard lock(menu->status_mutex);
    menu->shown = state();
  }
  app.main().run_sync([&] { settle_menu(app, *menu); });
}

// The window label comes from kind_label; display_name only names the window in the error log.
void open_from_tray(host::App& app, WindowKind kind, const char* display_name) {
  if (auto opened = open_window(app, kind, std::string(kind_label(kind)), std::nullopt); !opened) {
    core::log_error(kTarget, "tray: could not open {}: {}", display_name, opened.error().message);
  }
}

// `rest` is what follows "upload-open:". The part before the first colon is the platform, and it
// is "youtube" when there is no colon. Example: "facebook:photo:42" gives facebook and "photo:42";
// "abc123" gives youtube and "abc123".
void open_published(host::App& app, TrayMenu& menu, std::string_view rest) {
  std::string_view platform = "youtube";
  if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    platform = rest.substr(0, colon);
    rest = rest.substr(colon + 1);
  }
  if (platform != "youtube" && platform != "facebook") return;
  // A scheduled video is not opened.
  if (platform == "youtube" && rest.starts_with("scheduled:")) return;
  // With no item_link callback, or no page for this item, the click does nothing.
  auto link = menu.item_link ? menu.item_link(platform, rest) : std::nullopt;
  if (!link) return;
  // A missing system opener is turned into an unsupported error, which is logged like a failed
  // open.
  core::VoidResult opened = app.platform.system ? app.platform.system->open_url(*link)
                                                : core::fail(core::AppError::unsupported("no URL opener"));
  if (!opened) core::log_error(kTarget, "tray: could not open published video: {}", opened.error().message);
}

// capture_items also holds "record", "pause", "studio" and "recorder", so those clicks go to
// run_action and not to the window openers below.
bool is_action(const TrayMenu& menu, std::string_view id) {
  return std::find(menu.capture_items.begin(), menu.capture_items.end(), id) != menu.capture_items.end() ||
         std::find(menu.tools.begin(), menu.tools.end(), id) != menu.tools.end();
}

// Only the draw_ tools are touched. An empty `armed` clears all three marks, and an armed id
// matches at most one of them.
void mark_ink_tool(TrayMenu& menu, const std::optional<std::string>& armed) {
  for (const auto& tool : menu.tools) {
    if (tool.starts_with("draw_")) (void)menu.item->set_checked(tool, armed == tool);
  }
}

// The tools' check marks after a choice: what Auto-Scroll and drawing really do, not the click.
void mark_tools(TrayMenu& menu, std::string_view id) {
  // An unset callback reads as not running or nothing armed, so the marks are cleared.
  if (id == "auto_scroll") {
    (void)menu.item->set_checked("auto_scroll", menu.autoscroll_running && menu.autoscroll_running());
  } else if (id.starts_with("draw_")) {
    mark_ink_tool(menu, menu.ink_armed_tool ? menu.ink_armed_tool() : std::nullopt);
  }
}

}  // namespace

// No CaptureState reads as Idle. A running recording gives Paused or Recording; otherwise an
// occupied saving slot gives Saving.
TrayRecordingState recording_state_now(host::App& app) {
  auto state = app.states.try_get<capture::CaptureState>();
  if (!state) return TrayRecordingState::Idle;
  // nullopt when no recording runs, else whether it is paused. It is read inside the slot's own
  // accessor.
  auto running = state->running.with([](std::optional<capture::RunningRecording>& r) -> std::optional<bool> {
    if (!r) return std::nullopt;
    return r->paused();
  });
  if (running) return *running ? TrayRecordingState::Paused : TrayRecordingState::Recording;
  if (state->saving.occupied()) return TrayRecordingState::Saving;
  return TrayRecordingState::Idle;
}

// The menu starts with no Pause, tools or uploads; those live only in `held` until settle_menu or
// tray_set_uploads inserts them.
core::VoidResult build_tray(host::App& app) {
  auto menu = std::make_shared<TrayMenu>();
  {
    std::lock_guard lock(menu->held_mutex);
    menu->held.emplace(std::string(kPauseItem), item(std::string(kPauseItem), "Pause Recording"));
    menu->held.emplace(std::string(kToolsSeparator), separator(std::string(kToolsSeparator)));
    menu->held.emplace("auto_scroll", check("auto_scroll", "Auto-Scroll"));
    menu->held.emplace("draw_pen", check("draw_pen", "Draw with Pen"));
    menu->held.emplace("draw_ellipse", check("draw_ellipse", "Draw Ellipse"));
    menu->held.emplace("draw_rect", check("draw_rect", "Draw Rectangle"));
    menu->held.emplace(std::string(kUploadsSeparator), separator(std::string(kUploadsSeparator)));
  }
  // Record starts as "Start Recording"; settle_menu relabels it from the stored state.
  std::vector<Entry> entries = {
      item("screen", "Capture Screen"),
      item("area", "Capture Area"),
      item("window", "Capture Window"),
      item("all", "All-in-One Capture"),
      separator("captures-separator"),
      item(std::string(kRecordItem), "Start Recording"),
      separator(std::string(kWindowsSeparator)),
      item("home", "Open Kestrovia"),
      item("studio", "Open Studio"),
      item("recorder", "Open Recorder"),
      item("settings", "Settings\u2026", "CmdOrCtrl+,"),
      separator("quit-separator"),
      item("quit", "Quit Kestrovia", "Alt+CmdOrCtrl+Q"),
  };
  // TrayMenu is registered before `item` is set, and store_and_settle ignores calls until the
  // status item exists.
  if (auto managed = app.states.manage(menu); !managed) return managed;
  if (auto managed = tray_follow_setup(app); !managed) return managed;
  auto status = app.host.create_status_item(std::string(kTrayItemId));
  if (!status) return core::fail(core::AppError::shell(status.error().message));
  menu->item = *status;
  if (auto r = menu->item->set_menu(std::move(entries)); !r)
    return core::fail(core::AppError::shell(r.error().message));
  if (auto r = menu->item->set_tooltip(std::string(kTrayTooltip)); !r)
    return core::fail(core::AppError::shell(r.error().message));
  if (auto r = menu->item->set_icon("kestrovia"); !r) return core::fail(core::AppError::shell(r.error().message));
  // Every menu id reaches this handler; ids that are not the tray's fall through
  // on_tray_menu_event untouched.
  app.host.add_menu_handler([&app](const std::string& id) { on_tray_menu_event(app, id); });
  // The recording engine tells of every change; the menu shows the state the engine is in when the
  // news is stored, so news that arrives late cannot bring back a state the engine has left.
  if (auto engine = app.states.try_get<capture::RecordingEngine>()) {
    // The state the engine passes is ignored; tray_follow_recording reads the engine's current
    // state when it stores it.
    engine->neighbours.tray_show_recording_state = [](host::App& a, TrayRecordingState) { tray_follow_recording(a); };
  }
  if (auto hooks = app.states.try_get<WindowHooks>()) {
    hooks->tray_place = [&app] { return tray_place(app); };
    hooks->tray_follow = [&app] { tray_follow(app); };
  }
  return {};
}

// After dispatch, mark_tools re-reads the real Auto-Scroll and drawing state for any tool click.
void on_tray_menu_event(host::App& app, std::string_view id) {
  auto menu = tray_menu(app);
  if (!menu) return;
  if (is_action(*menu, id)) {
    if (menu->run_action) menu->run_action(id);
  } else if (id == "home") {
    open_from_tray(app, WindowKind::Home, "Home");
  } else if (id == "settings") {
    open_from_tray(app, WindowKind::Settings, "Settings");
  } else if (id == "quit") {
    // The quitting flag is set before the exit request.
    shell_flags(app).QUITTING.store(true, std::memory_order_release);
    app.host.request_exit(0);
  } else if (id == "uploads-show" || id.starts_with("uploads-show:")) {
    if (auto opened = open_window(app, WindowKind::Studio, "studio", "uploads=1"); !opened) {
      core::log_error(kTarget, "tray: could not open the uploads: {}", opened.error().message);
    }
  } else if (id.starts_with("upload-open:")) {
    open_published(app, *menu, id.substr(std::string_view("upload-open:").size()));
  }
  mark_tools(*menu, id);
}

void tray_show_recording_state(host::App& app, TrayRecordingState state) {
  store_and_settle(app, [state] { return state; });
}

void tray_follow_recording(host::App& app) {
  store_and_settle(app, [&app] { return recording_state_now(app); });
}

// Runs the marking on the main thread; a null `tool` clears every drawing mark.
void tray_mark_ink_tool(host::App& app, const std::optional<std::string>& tool) {
  auto menu = tray_menu(app);
  if (!menu || !menu->item) return;
  app.main().run_sync([&] { mark_ink_tool(*menu, tool); });
}

void tray_mark_auto_scroll(host::App& app, bool checked) {
  auto menu = tray_menu(app);
  if (!menu || !menu->item) return;
  // Posted: the glide thread that calls this must never wait for the main thread.
  (void)app.main().post([menu, checked] { (void)menu->item->set_checked("auto_scroll", checked); });
}

// Looks up the status item through the host by its id. It does nothing when the item or the menu
// is missing.
void tray_show_status(host::App& app) {
  auto menu = tray_menu(app);
  if (!menu) return;
  std::optional<std::string> title;
  TrayRecordingState s;
  {
    std::lock_guard lock(menu->status_mutex);
    title = menu->title_text;
    s = menu->shown;
  }
  auto status = app.host.status_item(kTrayItemId);
  if (!status) return;
  (void)status->set_tooltip(tooltip(s));
  (void)status->set_title(s == TrayRecordingState::Idle ? title.value_or("") : "");
}

// The text is stored even during a recording and appears once the state returns to Idle.
void tray_set_title(host::App& app, std::optional<std::string> text) {
  auto menu = tray_menu(app);
  if (!menu) return;
  {
    std::lock_guard lock(menu->status_mutex);
    menu->title_text = std::move(text);
  }
  tray_show_status(app);
}

// Splits at the last '+'; the modifiers keep that '+'. Example: "Shift+Cmd+Digit3" splits at index
// 9 into "Shift+Cmd+" and "Digit3", and the code becomes "3".
std::optional<std::string> keys_accelerator(std::string_view keys) {
  auto plus = keys.rfind('+');
  std::string_view modifiers = plus == std::string_view::npos ? std::string_view() : keys.substr(0, plus + 1);
  std::string_view code = plus == std::string_view::npos ? keys : keys.substr(plus + 1);
  static constexpr std::pair<std::string_view, std::string_view> kPunctuation[] = {
      {"Minus", "-"},      {"Equal", "="},     {"BracketLeft", "["}, {"BracketRight", "]"},
      {"Backslash", "\\"}, {"Semicolon", ";"}, {"Quote", "'"},       {"Backquote", "`"},
      {"Comma", ","},      {"Period", "."},    {"Slash", "/"},
  };
  std::string key(code);
  // Only single-character key codes: "KeyQ" becomes "Q" and "Digit3" becomes "3". Longer names are
  // kept as they are unless they are listed punctuation.
  if (code.size() == 4 && code.starts_with("Key")) {
    key = code.substr(3);
  } else if (code.size() == 6 && code.starts_with("Digit")) {
    key = code.substr(5);
  } else {
    for (auto [name, text] : kPunctuation) {
      if (code == name) key = text;
    }
  }
  std::string accelerator = std::string(modifiers) + key;
  // A result the menu cannot take gives none, which clears the hint.
  if (!valid_accelerator(accelerator)) return std::nullopt;
  return accelerator;
}

// For each capture item and tool, the accelerator is none when the action is unbound or cannot be
// converted. Held entries keep it for their later insert, and items in the menu show it now.
// Example: "pause" while Idle updates only `held`.
void tray_show_shortcuts(host::App& app, const std::map<std::string, std::optional<std::string>>& keys) {
  auto menu = tray_menu(app);
  if (!menu) return;
  std::vector<std::string> ids = menu->capture_items;
  ids.insert(ids.end(), menu->tools.begin(), menu->tools.end());
  app.main().run_sync([&] {
    for (const auto& id : ids) {
      auto bound = keys.find(id);
      auto accelerator = bound != keys.end() && bound->second ? keys_accelerator(*bound->second) : std::nullopt;
      // Checked before held_mutex is taken; ids neither held nor in the menu are skipped.
      bool in_menu = menu->item->index_of(id).has_value();
      {
        std::lock_guard lock(menu->held_mutex);
        if (auto it = menu->held.find(id); it != menu->held.end())
          it->second.accelerator = accelerator;
        else if (!in_menu)
          continue;
      }
      if (!in_menu) continue;
      if (auto set = menu->item->set_accelerator(id, accelerator); !set) {
        core::log_warn(kTarget, "tray: could not show the {} shortcut: {}", id, set.error().message);
      }
    }
  });
}

// uploads_mutex is held for the whole main-thread pass, so two calls never interleave their
// removals and inserts.
void tray_set_uploads(host::App& app, const std::vector<std::pair<std::optional<std::string>, std::string>>& items) {
  auto menu = tray_menu(app);
  if (!menu) return;
  std::lock_guard lock(menu->uploads_mutex);
  app.main().run_sync([&] {
    auto& status = *menu->item;
    // upload_items lists only ids that were actually inserted, so exactly those are removed.
    for (const auto& id : menu->upload_items) (void)status.remove(id);
    menu->upload_items.clear();
    if (items.empty()) {
      if (status.index_of(kUploadsSeparator)) (void)status.remove(kUploadsSeparator);
      return;
    }
    if (!status.index_of(kUploadsSeparator)) {
      // Inserting at the windows separator's index puts the uploads separator just above it;
      // without that separator it goes to 0.
      auto below = status.index_of(kWindowsSeparator);
      if (auto r = status.insert(below.value_or(0), held(*menu, kUploadsSeparator)); !r) {
        core::log_warn(kTarget, "tray: could not show the uploads: {}", r.error().message);
        return;
      }
    }
    // Items follow the separator in list order. Example: separator at 6 puts the first item at 7;
    // without an id, that item becomes "upload-info-7".
    auto at = status.index_of(kUploadsSeparator).value_or(0) + 1;
    for (const auto& [given, label] : items) {
      // An item without an id only informs: it is shown disabled under an id of the menu's own.
      auto id = given.value_or(fmt::format("upload-info-{}", at));
      auto entry = item(id, label);
      entry.enabled = given.has_value();
      if (auto r = status.insert(at, entry); !r) {
        core::log_warn(kTarget, "tray: could not show the uploads: {}", r.error().message);
        // Stops at the first failed insert, so later items do not land at shifted positions.
        break;
      }
      menu->upload_items.push_back(id);
      ++at;
    }
  });
}

}  // namespace kestrovia::shell
