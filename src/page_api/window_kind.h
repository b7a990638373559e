/*
 * Maps each window kind, by its enum index, to a wire name, a window label, a page path and a
 * title, and groups kinds with bit masks over the same indices. The three string tables and both
 * masks depend on the enumerator order, so adding or moving a kind means updating every table and
 * mask together. The EnumNames specialisation lets the JSON decoder turn wire names into kinds.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/json_decode.h"

namespace kestrovia::page_api {

// The 21 kinds of window. The order is fixed: kinds are grouped by bit masks over these indices.
enum class WindowKind : std::uint8_t {
  Home,
  Settings,
  Studio,
  Recorder,
  Region,
  Permissions,
  Panel,
  Worker,
  Agent,
  Bubble,
  Outline,
  Picker,
  Tray,
  Scroll,
  ScrollPreview,
  Countdown,
  Ink,
  Camera,
  Update,
  About,
  Teleprompter,
};

// Must equal both the number of enumerators and each table's length. A table given fewer entries
// still compiles, and its missing slots are empty views.
inline constexpr size_t kWindowKindCount = 21;

inline constexpr std::uint32_t kRegularKinds = 0xe002f;  // carry the Dock icon and the theme
inline constexpr std::uint32_t kPanelKinds = 0x11fe50;   // float as non-activating panels

// The bit index is the kind's underlying value. With 21 kinds, every bit fits in 32.
constexpr std::uint32_t kind_bit(WindowKind k) { return 1u << static_cast<unsigned>(k); }
constexpr bool is_regular(WindowKind k) { return (kRegularKinds & kind_bit(k)) != 0; }
constexpr bool is_panel(WindowKind k) { return (kPanelKinds & kind_bit(k)) != 0; }
// The two background pages, which build_new finishes at once with no further hooks.
constexpr bool is_overlay(WindowKind k) { return k == WindowKind::Worker || k == WindowKind::Agent; }

inline constexpr std::array<std::string_view, kWindowKindCount> kWindowKindNames = {
    "home",   "settings", "studio", "recorder", "region", "permissions",   "panel",     "worker",
    "agent",  "bubble",   "outline", "picker",  "tray",   "scroll",        "scrollPreview", "countdown",
    "ink",    "camera",   "update", "about",    "teleprompter",
};

// These match the wire names except where a name has two words, which is hyphenated here.
inline constexpr std::array<std::string_view, kWindowKindCount> kWindowLabels = {
    "home",   "settings", "studio", "recorder", "region", "permissions",    "panel",     "worker",
    "agent",  "bubble",   "outline", "picker",  "tray",   "scroll",         "scroll-preview", "countdown",
    "ink",    "camera",   "update", "about",    "teleprompter",
};

// Studio is the one page served from index.html. Every other page is under windows/.
inline constexpr std::array<std::string_view, kWindowKindCount> kWindowPages = {
    "windows/home.html",       "windows/settings.html", "index.html",
    "windows/recorder.html",   "windows/region.html",   "windows/permissions.html",
    "windows/panel.html",      "windows/worker.html",   "windows/agent.html",
    "windows/bubble.html",     "windows/outline.html",  "windows/picker.html",
    "windows/tray.html",       "windows/scroll.html",   "windows/scroll-preview.html",
    "windows/countdown.html",  "windows/ink.html",      "windows/camera.html",
    "windows/update.html",     "windows/about.html",    "windows/teleprompter.html",
};

// There is no bounds check, so k must be one of the declared enumerators.
constexpr std::string_view kind_label(WindowKind k) { return kWindowLabels[static_cast<size_t>(k)]; }
constexpr std::string_view kind_page(WindowKind k) { return kWindowPages[static_cast<size_t>(k)]; }
constexpr std::string_view kind_name(WindowKind k) { return kWindowKindNames[static_cast<size_t>(k)]; }

std::string_view kind_title(WindowKind k);

}  // namespace kestrovia::page_api

template <>
struct kestrovia::core::EnumNames<kestrovia::page_api::WindowKind> {
  // The decoder reads kind names from the wire-name table, so decoding and kind_name always agree.
  static constexpr const auto& names = kestrovia::page_api::kWindowKindNames;
};
