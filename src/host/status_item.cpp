/*
 * Keeps a status item's tooltip, title, icon and menu in one StatusItemView guarded by a mutex.
 * Each change goes through on_main(), which runs it on the main thread via run_sync and, when it
 * succeeds, hands a copy of the view to the observer outside the lock. Menu entries are found by
 * id. item_ids() and index_of() read through the main thread without notifying the observer, while
 * view() and view_json() copy the view under the mutex from any thread.
 */
#include "host/status_item.h"

#include <algorithm>

#include <fmt/format.h>

namespace kestrovia::host {

namespace {

core::AppError no_entry(std::string_view id) {
  return core::AppError::shell(fmt::format("no menu item with the id {}", id));
}

const char* kind_name(StatusMenuEntry::Kind kind) {
  switch (kind) {
    case StatusMenuEntry::Kind::Check:
      return "check";
    case StatusMenuEntry::Kind::Separator:
      return "separator";
    case StatusMenuEntry::Kind::Item:
      break;
  }
  // Item, and any value outside the enum, both give "item".
  return "item";
}

}  // namespace

// The view carries the item's id so that observers and view_json() see it.
StatusItem::StatusItem(core::MainThread& main, std::string id) : main_(main), id_(std::move(id)) { view_.id = id_; }

std::vector<StatusMenuEntry>::iterator StatusItem::find(StatusItemView& view, std::string_view id) {
  // Gives the first entry with that id, or end().
  return std::find_if(view.menu.begin(), view.menu.end(), [&](const auto& e) { return e.id == id; });
}

core::VoidResult StatusItem::on_main(const std::function<core::VoidResult(StatusItemView&)>& change, bool changes) {
  auto done = main_.run_sync([&]() -> core::VoidResult {
    StatusItemView copy;
    std::function<void(const StatusItemView&)> observer;
    {
      std::lock_guard lock(mutex_);
      // A failed change returns before the observer is told, so the observer sees only successful
      // changes.
      if (auto r = change(view_); !r) return r;
      if (!changes || !observer_) return {};
      // View and observer are copied under the lock and the observer is called after it, so the
      // observer may call view() or set_observer() without deadlocking on the mutex.
      copy = view_;
      observer = observer_;
    }
    observer(copy);
    return {};
  });
  // When run_sync yields no result, the call fails as an event loop that is not running.
  if (!done) return core::fail(core::AppError::shell("the event loop is not running"));
  return *done;
}

core::VoidResult StatusItem::set_tooltip(const std::string& text) {
  return on_main([&](StatusItemView& v) -> core::VoidResult {
    v.tooltip = text;
    return {};
  });
}

core::VoidResult StatusItem::set_title(const std::string& text) {
  return on_main([&](StatusItemView& v) -> core::VoidResult {
    v.title = text;
    return {};
  });
}

core::VoidResult StatusItem::set_icon(const std::string& icon) {
  return on_main([&](StatusItemView& v) -> core::VoidResult {
    v.icon = icon;
    return {};
  });
}

core::VoidResult StatusItem::set_menu(std::vector<StatusMenuEntry> entries) {
  return on_main([&](StatusItemView& v) -> core::VoidResult {
    v.menu = std::move(entries);
    return {};
  });
}

core::VoidResult StatusItem::insert(std::size_t position, StatusMenuEntry entry) {
  return on_main([&](StatusItemView& v) -> core::VoidResult {
    // The id check comes first, so a duplicate fails without changing the menu.
    if (find(v, entry.id) != v.menu.end()) {
      return core::fail(core::AppError::shell(fmt::format("the menu holds {} already", entry.id)));
    }
    // A position past the end appends: with 3 entries, position 10 inserts at index 3.
    position = std::min(position, v.menu.size());
    v.menu.insert(v.menu.begin() + static_cast<std::ptrdiff_t>(position), std::move(entry));
    return {};
  });
}

core::VoidResult StatusItem::remove(std::string_view id) {
  return on_main([&](StatusItemView& v) -> core::VoidResult {
    auto it = find(v, id);
    if (it == v.menu.end()) return core::fail(no_entry(id));
    v.menu.erase(it);
    return {};
  });
}

core::VoidResult StatusItem::set_label(std::string_view id, const std::string& label) {
  return on_main([&](StatusItemView& v) -> core::VoidResult {
    auto it = find(v, id);
    if (it == v.menu.end()) return core::fail(no_entry(id));
    it->label = label;
    return {};
  });
}

core::VoidResult StatusItem::set_enabled(std::string_view id, bool enabled) {
  return on_main([&](StatusItemView& v) -> core::VoidResult {
    auto it = find(v, id);
    if (it == v.menu.end()) return core::fail(no_entry(id));
    it->enabled = enabled;
    return {};
  });
}

core::VoidResult StatusItem::set_checked(std::string_view id, bool checked) {
  return on_main([&](StatusItemView& v) -> core::VoidResult {
    auto it = find(v, id);
    if (it == v.menu.end()) return core::fail(no_entry(id));
    // Item and Separator entries refuse a mark.
    if (it->kind != StatusMenuEntry::Kind::Check) return core::fail(core::AppError::shell(fmt::format("{} is not a check item", id)));
    it->checked = checked;
    return {};
  });
}

core::VoidResult StatusItem::set_accelerator(std::string_view id, std::optional<std::string> accelerator) {
  return on_main([&](StatusItemView& v) -> core::VoidResult {
    auto it = find(v, id);
    if (it == v.menu.end()) return core::fail(no_entry(id));
    it->accelerator = std::move(accelerator);
    return {};
  });
}

core::Result<std::vector<std::string>> StatusItem::item_ids() {
  std::vector<std::string> ids;
  auto read = on_main(
      [&](StatusItemView& v) -> core::VoidResult {
        for (const auto& e : v.menu) ids.push_back(e.id);
        return {};
      },
      false);
  if (!read) return core::fail(read.error());
  return ids;
}

std::optional<std::size_t> StatusItem::index_of(std::string_view id) {
  // Goes through the main thread; a failed read and a missing id both give nullopt.
  auto ids = item_ids();
  if (!ids) return std::nullopt;
  auto it = std::find(ids->begin(), ids->end(), id);
  if (it == ids->end()) return std::nullopt;
  // With ids a, b, c, the id c gives 2.
  return static_cast<std::size_t>(it - ids->begin());
}

core::VoidResult StatusItem::choose(std::string_view id) {
  return on_main([&](StatusItemView& v) -> core::VoidResult {
    auto it = find(v, id);
    // A separator is reported as missing, like an id that is not in the menu.
    if (it == v.menu.end() || it->kind == StatusMenuEntry::Kind::Separator) return core::fail(no_entry(id));
    if (!it->enabled) return core::fail(core::AppError::shell(fmt::format("the menu item {} is disabled", id)));
    // A plain item changes nothing, yet the observer is still called as for any successful change.
    if (it->kind == StatusMenuEntry::Kind::Check) it->checked = !it->checked;
    return {};
  });
}

StatusItemView StatusItem::view() {
  std::lock_guard lock(mutex_);
  // Reads under the mutex without the main thread, so it sees the last completed change.
  return view_;
}

Json StatusItem::view_json() {
  auto v = view();
  Json menu = Json::array();
  for (const auto& e : v.menu) {
    Json item = Json::object();
    item["id"] = e.id;
    item["kind"] = kind_name(e.kind);
    // Separators carry only id and kind in the JSON.
    if (e.kind != StatusMenuEntry::Kind::Separator) {
      item["label"] = e.label;
      // No accelerator becomes JSON null rather than a missing key.
      item["accelerator"] = e.accelerator ? Json(*e.accelerator) : Json(nullptr);
      item["enabled"] = e.enabled;
      item["checked"] = e.checked;
    }
    menu.push_back(std::move(item));
  }
  Json out = Json::object();
  out["id"] = v.id;
  out["title"] = v.title;
  out["tooltip"] = v.tooltip;
  out["icon"] = v.icon;
  out["menu"] = std::move(menu);
  return out;
}

void StatusItem::set_observer(std::function<void(const StatusItemView&)> observer) {
  std::lock_guard lock(mutex_);
  // A change in progress keeps the observer it copied; the new one applies from the next change.
  observer_ = std::move(observer);
}

}  // namespace kestrovia::host
