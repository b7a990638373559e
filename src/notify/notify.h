#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "host/app.h"

// User notifications: every subsystem that has something to tell the user in the background builds a
// Notice and hands it to notify_show.
namespace kestrovia::notify {

// done and failed ask for the default notification sound, info for none.
enum class Tone { Done, Failed, Info };

struct Notice {
  std::string title;
  std::string body = {};                                       // may be empty
  std::optional<std::string> origin = std::nullopt;            // the label of the window it comes from
  std::optional<std::filesystem::path> target = std::nullopt;  // the file a click shows; none: nothing
  bool quiet = false;                                          // delivered without interrupting and without sound
  Tone tone = Tone::Done;
};

// Hands one notification to the desktop's notification service and returns at once; no failure reaches
// the caller (a refusal is logged). Callable from any thread.
void notify_show(host::App& app, const Notice& notice);

// What the notification carries for its click: compact JSON with "target" ({"to":"file","at":path} or
// {"to":"none"}), then "origin" when there is one, then "quiet" only when true. Empty when the path is not
// valid UTF-8.
std::string notice_payload(const Notice& notice);

}  // namespace kestrovia::notify
