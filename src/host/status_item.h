#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "core/main_thread.h"

namespace kestrovia::host {

// One entry of a status item's menu. Every entry has an id, separators too, so that it can be found,
// moved out and put back.
struct StatusMenuEntry {
  enum class Kind { Item, Check, Separator };
  Kind kind = Kind::Item;
  std::string id;
  std::string label;
  std::optional<std::string> accelerator;  // shown beside the label; none: no key
  bool enabled = true;
  bool checked = false;  // check items only
  bool operator==(const StatusMenuEntry&) const = default;
};

struct StatusItemView {
  std::string id;
  std::string tooltip;
  std::string title;  // text beside the icon
  std::string icon;   // the icon's name or file; empty: the application's
  std::vector<StatusMenuEntry> menu;
};

// The application's item in the desktop's status area, with its menu. Every operation is carried out on
// the main thread: at once when called there, while a caller on another thread waits for it. A host that
// shows the item on screen mirrors each change through the observer, on the main thread.
class StatusItem {
 public:
  StatusItem(core::MainThread& main, std::string id);

  const std::string& id() const { return id_; }

  core::VoidResult set_tooltip(const std::string& text);
  core::VoidResult set_title(const std::string& text);
  core::VoidResult set_icon(const std::string& icon);
  // Replaces the whole menu.
  core::VoidResult set_menu(std::vector<StatusMenuEntry> entries);
  // Inserts at `position` (the end when past it). Fails when an entry of that id is in the menu already.
  core::VoidResult insert(std::size_t position, StatusMenuEntry entry);
  // Fails when no entry of that id is in the menu.
  core::VoidResult remove(std::string_view id);
  core::VoidResult set_label(std::string_view id, const std::string& label);
  core::VoidResult set_enabled(std::string_view id, bool enabled);
  core::VoidResult set_checked(std::string_view id, bool checked);
  core::VoidResult set_accelerator(std::string_view id, std::optional<std::string> accelerator);
  // The ids of the menu's entries, in order.
  core::Result<std::vector<std::string>> item_ids();
  std::optional<std::size_t> index_of(std::string_view id);

  // The user chooses an entry: a check item's mark flips first, as on every desktop. Fails for an entry
  // that is not in the menu, is disabled or is a separator; the caller then delivers the menu event.
  core::VoidResult choose(std::string_view id);

  StatusItemView view();
  Json view_json();
  void set_observer(std::function<void(const StatusItemView&)> observer);

 private:
  core::VoidResult on_main(const std::function<core::VoidResult(StatusItemView&)>& change, bool changes = true);
  static std::vector<StatusMenuEntry>::iterator find(StatusItemView& view, std::string_view id);

  core::MainThread& main_;
  std::string id_;
  std::mutex mutex_;  // guards the view for readers off the main thread
  StatusItemView view_;
  std::function<void(const StatusItemView&)> observer_;
};

}  // namespace kestrovia::host
