#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "host/app.h"
#include "platform/appearance.h"

// The accent colour of every page: the desktop's accent colour, or a fixed blue when the user does not
// follow it. Pages read it from the CSS property --accent, which the accent script sets.
namespace kestrovia::shell {

using AccentColour = platform::Rgb;

inline constexpr AccentColour kDefaultAccent{0, 122, 255};
inline constexpr std::string_view kFollowAccentKey = "kestrovia_follow_system_accent";
inline constexpr std::string_view kAppearanceTarget = "kestrovia_lib::appearance";

// The accent's state, one per application (a managed state): whether it follows the system colour, and
// the system colour last read. The colour is copied under the lock, never read across a system call.
class AccentState {
 public:
  bool follow() const { return follow_.load(); }
  void set_follow(bool on) { follow_.store(on); }
  std::optional<AccentColour> last_system() const;
  void set_last_system(std::optional<AccentColour> colour);
  // The colour in force.
  AccentColour current() const;

 private:
  std::atomic<bool> follow_{true};
  mutable std::mutex mutex_;
  std::optional<AccentColour> last_system_;
};

// The system's components brought to 8 bits: clamped to 0..1 (NaN counts as 0), times 255, rounded to
// the nearest integer with halves away from zero.
AccentColour accent_from_components(const platform::ColourComponents& colour);
// The desktop's accent colour; none when it has none, or when there is no appearance provider.
std::optional<AccentColour> system_accent_colour(host::App& app);

// The script that sets --accent in a page: one constructed style sheet kept in the page's
// __kestroviaAccent, adopted once, its one rule replaced at every evaluation.
std::string accent_script(AccentColour colour);

// The colour in force: the last system colour when following it and one is known, else kDefaultAccent.
AccentColour current_accent(host::App& app);

// Whether the store's answer for `kestrovia_follow_system_accent` (the text of a JSON object) follows
// the system: only a JSON false does not. A store failure is logged and follows.
bool follow_from_store_answer(const core::Result<std::string>& answer);
// The stored choice; on while no store is registered.
bool read_follow_system_accent(host::App& app);
void set_follow_system_accent(host::App& app, bool on);

// After a store change of the choice: re-reads it and re-applies the colour. On the caller's thread.
void appearance_reload(host::App& app);
// Evaluates the accent script in every open window when the colour in force differs from `before`.
void apply_accent(host::App& app, AccentColour before);
// The desktop's colours changed: re-reads the system colour and re-applies it. On the main thread.
void on_system_colours_changed(host::App& app);
// A page finished loading: re-reads the system colour and sets the colour in force in that page only.
// Started loads are ignored. On the main thread.
void accent_on_page_load(host::App& app, const host::PageLoadEvent& event);

// At start, before any window: registers the accent state with the system colour read once, and
// watches the desktop's colour changes for the rest of the run.
core::VoidResult appearance_setup(host::App& app);
// Stops watching, before the application goes away.
void appearance_teardown(host::App& app);

}  // namespace kestrovia::shell
