/*
 * Connects subsystems that do not call one another directly, by filling their hook members with
 * lambdas that call into the other side. Each hook is set only when its owning state, and where
 * needed a peer state, exists at wiring time. A state registered later gets no hooks, and a hook
 * left unset keeps whatever its owner gave it. Most lambdas capture the application by reference
 * and look other states up again on each call, so they see those states as they are at the time of
 * the call.
 */
#include "shell/neighbours.h"

#include "ai_bridge/bridge.h"
#include "capture/capture_state.h"
#include "capture/prefs.h"
#include "capture/recording_engine.h"
#include "media/downloads.h"
#include "media/files.h"
#include "notify/notify.h"
#include "overlays/bubble.h"
#include "overlays/ink.h"
#include "overlays/teleprompter.h"
#include "page_api/windows.h"
#include "platform/desktop_words.h"
#include "publish/publish.h"
#include "publish/target_rules.h"
#include "scroll/auto_scroll.h"
#include "scroll/scroll_capture.h"
#include "scroll/wheel_input.h"
#include "services/store.h"
#include "shell/app_windows.h"
#include "shell/tray.h"
#include "shortcuts/bindings.h"
#include "shortcuts/escape.h"

namespace kestrovia::shell {

using namespace page_api;

namespace {

// Drawing mode: armed and disarmed by the shortcuts, marked in the menu-bar menu, following the recording.
void wire_ink(host::App& app) {
  auto ink = app.states.try_get<overlays::Ink>();
  // Without drawing mode nothing in this function is wired, including the recording hook at its
  // end.
  if (!ink) return;
  if (auto bindings = app.states.try_get<shortcuts::Bindings>()) {
    // The shortcut bindings reach drawing mode only through these three hooks.
    bindings->neighbours.ink_armed = [](host::App& a) { return overlays::ink_armed(a); };
    bindings->neighbours.ink_arm = [](host::App& a, shortcuts::InkTool tool, shortcuts::InkPress press) {
      overlays::ink_arm(a, tool, press);
    };
    bindings->neighbours.ink_disarm = [](host::App& a) { overlays::ink_disarm(a); };
    // Auto-Scroll fills its member in later; it is looked up at the time of the call.
    ink->hooks.autoscroll_stop = [bindings](host::App& a) { bindings->neighbours.autoscroll_stop(a); };
  }
  // Gives one of three answers: nothing when there is no input platform or it cannot read the
  // modifiers, otherwise whether any modifier is held.
  ink->hooks.modifiers_down = [&app]() -> std::optional<bool> {
    auto input = app.platform.input;
    if (!input) return std::nullopt;
    auto held = input->modifiers();
    if (!held) return std::nullopt;
    return held->any();
  };
  ink->hooks.mark_menu = [&app](std::optional<shortcuts::InkTool> tool) {
    // Turns the tool into its menu item name; no tool clears the mark.
    tray_mark_ink_tool(app, tool ? std::optional(overlays::ink_tool_item(*tool)) : std::nullopt);
  };
  if (auto engine = app.states.try_get<capture::RecordingEngine>()) {
    // Lets the recording engine switch drawing mode on and off with the recording.
    engine->neighbours.ink_follow_recording = [](host::App& a, bool on) { overlays::ink_follow_recording(a, on); };
  }
}

// The camera bubble follows window changes, capture-preference writes and recordings; the teleprompter's
// saver keeps its frames in the store.
void wire_bubble_and_teleprompter(host::App& app) {
  if (auto hooks = app.states.try_get<WindowHooks>()) {
    // These hooks keep the bubble in step with window changes and let it forget a window once its
    // label goes.
    hooks->bubble_refresh = [&app] { overlays::bubble_refresh(app); };
    hooks->bubble_forget_window = [&app](const std::string& label) { overlays::bubble_forget_window(app, label); };
  }
  if (auto store_hooks = app.states.try_get<services::StoreHooks>()) {
    // Every write of the capture preferences refreshes the bubble.
    store_hooks->on_capture_prefs_written = [](host::App& a) { overlays::bubble_refresh(a); };
  }
  if (auto engine = app.states.try_get<capture::RecordingEngine>()) {
    engine->neighbours.bubble_refresh = [](host::App& a) { overlays::bubble_refresh(a); };
    engine->neighbours.bubble_to_recorded_display = [](host::App& a, capture::TargetKind kind, std::uint32_t id) {
      overlays::bubble_bring_to_display(a, kind, id);
    };
    engine->neighbours.bubble_put_back = [](host::App& a) { overlays::bubble_put_back(a); };
  }
  // An assistant that is about to record, or records, without the camera keeps the bubble away: from its
  // claim while the start is pending (at most 15 seconds), then while the running recording is the claimed one.
  if (auto bubble = app.states.try_get<overlays::CameraBubble>(); bubble && app.states.try_get<ai_bridge::Bridge>()) {
    // Example: a claim without camera, made 20 seconds ago, with a start still pending gives 20 <
    // 15, which is false, so the bubble is no longer kept away. Once a recording runs, only
    // whether its owner matches the claim's id counts, whatever the age.
    bubble->assistant_suppresses = [](host::App& a) {
      auto bridge = a.states.try_get<ai_bridge::Bridge>();
      auto state = a.states.try_get<capture::CaptureState>();
      // A missing bridge, bridge recording record or capture state never keeps the bubble away.
      if (!bridge || !bridge->recording || !state) return false;
      // The claim is read under the bridge recording's own lock.
      std::lock_guard lock(bridge->recording->mutex);
      const auto& claim = bridge->recording->recording;
      if (!claim || claim->camera) return false;
      if (auto running = capture::capture_recording_owner(*state)) return *running == claim->id;
      if (!state->pending.with([](auto& p) { return p.has_value(); })) return false;
      auto since = std::chrono::steady_clock::now() - claim->started;
      // A negative age is clamped to zero before being counted in whole seconds.
      return std::chrono::duration_cast<std::chrono::seconds>(std::max(since, decltype(since)::zero())).count() < 15;
    };
  }
  if (auto events = app.states.try_get<WindowEventState>()) {
    // Teleprompter frames are copied field by field into saved frames and stored per display.
    events->teleprompter.set_store([&app](const std::string& display, const Frame& f) {
      return overlays::teleprompter_store_frame(app, display, overlays::SavedFrame{f.x, f.y, f.w, f.h});
    });
  }
}

}  // namespace

void wire_neighbours(host::App& app) {
  if (auto bindings = app.states.try_get<shortcuts::Bindings>()) {
    // Every change of the key map is shown in the menu-bar menu.
    bindings->neighbours.on_hints_changed = [&app](const shortcuts::KeyMap& keys) { tray_show_shortcuts(app, keys); };
    // Turns Auto-Scroll off in a running scroll capture and reports whether it was on. The
    // exchange reads and clears in one step. The result is nothing when no scroll capture runs.
    bindings->neighbours.scroll_auto_off = [&app](host::App&) -> std::optional<bool> {
      auto capture = app.states.try_get<scroll::ScrollCapture>();
      if (!capture) return std::nullopt;
      auto shared = scroll::running_capture(*capture);
      if (!shared) return std::nullopt;
      return (*shared)->auto_on.exchange(0) != 0;
    };
  }
  if (auto autoscroll = app.states.try_get<scroll::AutoScroll>()) {
    auto& h = autoscroll->hooks;
    h.recording_running = [&app] {
      auto state = app.states.try_get<capture::CaptureState>();
      if (!state) return false;
      // A recording counts as running when one exists and is not paused.
      return state->running.with([](std::optional<capture::RunningRecording>& r) { return r && !r->paused(); });
    };
    h.escape_hold = [&app](std::uint8_t holder) { shortcuts::escape_hold(app, holder); };
    h.escape_release = [&app](std::uint8_t holder) { shortcuts::escape_release(app, holder); };
    h.mark_menu = [&app](bool checked) { tray_mark_auto_scroll(app, checked); };
    // The notice takes its words from the platform and points at the accessibility pane.
    h.notify_not_allowed = [&app] {
      const auto& words = platform::desktop_words();
      notify::notify_show(
          app, notify::Notice{std::string(words.accessibility_title), std::string(words.accessibility_body),
                              std::nullopt, notify::PaneTarget{notify::NoticePane::Accessibility}, notify::Tone::Info});
    };
    // Gives nothing when the capture preferences cannot be read as text.
    h.prefs = [&app]() -> std::optional<std::string> {
      auto text = capture::capture_prefs_text(app);
      if (!text) return std::nullopt;
      return *text;
    };
    if (auto bindings = app.states.try_get<shortcuts::Bindings>()) {
      // These binding hooks are set only when Auto-Scroll exists, so without it the shortcuts have
      // none.
      bindings->neighbours.autoscroll_mode = [](host::App& a) { return scroll::autoscroll_mode(a); };
      bindings->neighbours.autoscroll_start = [](host::App& a, shortcuts::AutoScrollMode m) {
        scroll::autoscroll_start(a, m);
      };
      bindings->neighbours.autoscroll_stop = [](host::App& a) { scroll::autoscroll_stop(a); };
    }
  }
  if (auto menu = app.states.try_get<TrayMenu>()) {
    menu->autoscroll_running = [&app] { return scroll::autoscroll_mode(app).has_value(); };
    menu->run_action = [&app](std::string_view action) { shortcuts::shortcut_run_action(app, action); };
    // A published item's page, as its platform names it: "scheduled:<page>", "photo:<id>" or a video id.
    menu->item_link = [](std::string_view platform, std::string_view rest) -> std::optional<std::string> {
      // Example: rest "scheduled:abc" asks scheduled_link for "abc"; "photo:12" asks link for
      // ("photo", "12"); "xyz" asks link for ("video", "xyz"). An unknown platform, or a missing
      // link function, gives nothing.
      const publish::TargetRules* rules = publish::target_rules(platform);
      if (!rules) return std::nullopt;
      if (rest.starts_with("scheduled:")) {
        if (!rules->scheduled_link) return std::nullopt;
        return rules->scheduled_link(rest.substr(std::string_view("scheduled:").size()));
      }
      if (!rules->link) return std::nullopt;
      if (rest.starts_with("photo:")) return rules->link("photo", rest.substr(std::string_view("photo:").size()));
      return rules->link("video", rest);
    };
    menu->ink_armed_tool = [&app]() -> std::optional<std::string> {
      // Returns the armed tool's menu item name, so the menu can mark it.
      auto tool = overlays::ink_armed_tool(app);
      if (!tool) return std::nullopt;
      return overlays::ink_tool_item(*tool);
    };
  }
  wire_ink(app);
  wire_bubble_and_teleprompter(app);
  if (auto hooks = app.states.try_get<notify::NotifyHooks>()) {
    hooks->reveal_in_finder = [](host::App& a, const std::filesystem::path& path) {
      return media::reveal_in_finder(a, path);
    };
  }
  if (auto capture = app.states.try_get<scroll::ScrollCapture>()) {
    capture->hooks.escape_hold = [&app](std::uint32_t holder) {
      shortcuts::escape_hold(app, static_cast<std::uint8_t>(holder));
    };
    capture->hooks.escape_release = [&app](std::uint32_t holder) {
      shortcuts::escape_release(app, static_cast<std::uint8_t>(holder));
    };
    capture->hooks.move_pointer_to_centre = [&app](const capture::Rect& area) {
      // The pointer moves only when an input platform exists.
      if (auto input = app.platform.input) scroll::move_pointer_to_centre(*input, area);
    };
  }
  if (auto bridge = app.states.try_get<ai_bridge::Bridge>()) {
    bridge->recently_saved = [&app](const std::filesystem::path& path) {
      auto saved = app.states.try_get<media::downloads::Saved>();
      // Returns false when no downloads record exists.
      return saved && media::downloads::saved_contains(*saved, path);
    };
    bridge->file_saved = [&app](const std::string& title, const std::filesystem::path& path, const std::string& label) {
      // Only the exact title "Screenshot saved" counts as a screenshot; any other title is
      // announced as a saved recording.
      auto kind =
          title == "Screenshot saved" ? media::SavedFileKind::SavedScreenshot : media::SavedFileKind::SavedRecording;
      notify::notify_show(app, media::notify_file_saved(kind, path, label));
    };
    bridge->register_picked = [&app](const std::filesystem::path& path)
        -> std::optional<std::tuple<std::string, std::string, std::string, std::uint64_t>> {
      auto picked = app.states.try_get<media::Picked>();
      if (!picked) return std::nullopt;
      auto record = media::picked_register(app, *picked, path);
      // Gives nothing without picked-file state or when registration yields no record. Otherwise
      // it returns token, name, path and byte count, each read with a default of empty text or
      // zero.
      if (!record || !*record) return std::nullopt;
      const auto& r = **record;
      return std::tuple{r.value("token", std::string()), r.value("name", std::string()), r.value("path", std::string()),
                        r.value("bytes", std::uint64_t{0})};
    };
    bridge->scroll_capture_running = [&app] {
      auto capture = app.states.try_get<scroll::ScrollCapture>();
      // Returns true only while a scroll capture runs.
      return capture && scroll::running_capture(*capture).has_value();
    };
  }
  if (auto publish = app.states.try_get<publish::PublishState>()) {
    // Each progress update sets the menu-bar title first, then the upload list as (id, title)
    // pairs moved out of the items.
    publish->tray->set([&app](std::optional<std::string> progress, std::vector<publish::UploadItem> items) {
      std::vector<std::pair<std::optional<std::string>, std::string>> entries;
      entries.reserve(items.size());
      for (auto& item : items) entries.emplace_back(std::move(item.id), std::move(item.title));
      tray_set_title(app, std::move(progress));
      tray_set_uploads(app, entries);
    });
  }
}

}  // namespace kestrovia::shell
