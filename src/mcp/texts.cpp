#include "mcp/texts.h"

namespace kestrovia::mcp {

// Adjacent literals join into one static string, so the view stays valid for the whole run.
const std::string_view kInstructions =
    "Kestrovia is the person's screen capture application on this computer: it takes screenshots and records "
    "any display, any application's window or an area, and a studio and a screenshot editor make them "
    "presentable. Every action in it is a tool. It never clicks, types, opens web pages or changes other "
    "applications, and it captures only what is on screen in a visible window: a headless browser shows it "
    "nothing. Never type a password or other secret into what is captured; the person signs in "
    "themselves. kestrovia_status says what is missing, with a sentence "
    "for them, when a call is refused for it. Files go to the person's Kestrovia folders; each answer gives their "
    "paths. The "
    "resource kestrovia://guide gives the units each tool uses, how a recording and a screenshot are put "
    "together, and what Kestrovia never does. How to combine the tools for what the person asked is yours to "
    "decide.";

}  // namespace kestrovia::mcp
