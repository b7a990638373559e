#pragma once

#include <atomic>
#include <string>
#include <string_view>

namespace kestrovia::platform {

// The names a person reads for the desktop's own things: the system, its settings program and panes, the
// file manager, the search launcher, the modifier keys. Each backend brings its own; sentences take their
// words from the one in use, so that no sentence names another desktop's programs.
struct DesktopWords {
  std::string_view system;                 // the system's name inside a sentence
  std::string_view system_start;           // the system's name at the start of a sentence
  std::string_view settings;               // the settings program
  std::string_view screenshots_keys_pane;  // where the desktop's own screenshot keys are turned off
  std::string_view file_manager;
  std::string_view file_manager_search;  // what Alt+Cmd+Space opens, as the object of "It opens"
  std::string_view search_launcher;      // what Cmd+Space opens, as the object of "It opens"
  std::string_view this_computer;
  std::string_view sound_system_start;     // what refuses a microphone volume, at the start of a sentence
  std::string_view recording_unsupported;  // why the screen cannot be recorded here
  std::string_view accessibility_title;    // the notice when scrolls may not be sent
  std::string_view accessibility_body;
  // Modifiers as shown in sentences. With key_names, a combination reads as the names printed on the keys
  // joined by "+" ("Ctrl+Alt+Super+S"); else as the glyphs side by side ("⌃⌥⌘S").
  std::string_view ctrl, alt, shift, cmd;
  bool key_names;
};

inline constexpr DesktopWords kVirtualDesktopWords{
    .system = "macOS",
    .system_start = "macOS",
    .settings = "System Settings",
    .screenshots_keys_pane = "System Settings → Keyboard → Keyboard Shortcuts → Screenshots",
    .file_manager = "Finder",
    .file_manager_search = "a Finder search",
    .search_launcher = "Spotlight",
    .this_computer = "this Mac",
    .sound_system_start = "macOS",
    .recording_unsupported = "recording needs macOS 15 or later",
    .accessibility_title = "Auto-scroll needs Accessibility",
    .accessibility_body = "Allow Kestrovia in System Settings → Privacy & Security → Accessibility, then try again.",
    .ctrl = "⌃",
    .alt = "⌥",
    .shift = "⇧",
    .cmd = "⌘",
    .key_names = false,
};

inline constexpr DesktopWords kLinuxDesktopWords{
    .system = "the desktop",
    .system_start = "The desktop",
    .settings = "Settings",
    .screenshots_keys_pane = "Settings → Keyboard → View and Customize Shortcuts → Screenshots",
    .file_manager = "the file manager",
    .file_manager_search = "a search in the file manager",
    .search_launcher = "the desktop's search",
    .this_computer = "this computer",
    .sound_system_start = "The sound server",
    .recording_unsupported = "recording is not available: the desktop's screen capture cannot record video",
    .accessibility_title = "Auto-scroll could not scroll",
    .accessibility_body =
        "Kestrovia lost its connection to the display, so it cannot send scrolls. Quit and reopen "
        "Kestrovia, then try again.",
    .ctrl = "Ctrl",
    .alt = "Alt",
    .shift = "Shift",
    .cmd = "Super",
    .key_names = true,
};

namespace detail {
inline std::atomic<const DesktopWords*> desktop_words_in_use{&kVirtualDesktopWords};
}  // namespace detail

// The words of the desktop in use: the virtual desktop's until the application has chosen its platform.
inline const DesktopWords& desktop_words() {
  return *detail::desktop_words_in_use.load(std::memory_order_acquire);
}

// Chosen once at start from the platform bundle; the words are constants, so readers on any thread see
// one whole vocabulary or the other.
inline void use_desktop_words(const DesktopWords& words) {
  detail::desktop_words_in_use.store(&words, std::memory_order_release);
}

// Sets the words for a scope and puts the earlier ones back (tests that read the other backend's sentences).
class ScopedDesktopWords {
 public:
  explicit ScopedDesktopWords(const DesktopWords& words) : earlier_(&desktop_words()) { use_desktop_words(words); }
  ~ScopedDesktopWords() { use_desktop_words(*earlier_); }
  ScopedDesktopWords(const ScopedDesktopWords&) = delete;
  ScopedDesktopWords& operator=(const ScopedDesktopWords&) = delete;

 private:
  const DesktopWords* earlier_;
};

}  // namespace kestrovia::platform
