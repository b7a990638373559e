/*
 * Decodes a drawn shape from page JSON and registers the page commands of the drawing layers, the
 * teleprompter and the camera bubble. A shape's layer label is the calling window's own label,
 * never a page argument, and ink_stroke refuses labels that are not open layers. Teleprompter
 * opening runs on the blocking pool, and the other commands answer at once.
 */
#include "overlays/ink_commands.h"

#include "overlays/bubble.h"
#include "overlays/ink.h"
#include "overlays/teleprompter.h"
#include "page_api/blocking.h"
#include "page_api/command.h"

namespace kestrovia::core {

// All four fields are required, and the reader gathers their errors for one check. The tool must
// be exactly pen, ellipse or rect. Every point must have exactly two numbers, so [[1, 2], [3]]
// fails with length 1. Counts and colours are checked later by ink_stroke.
std::expected<overlays::InkStroke, std::string> JsonDecode<overlays::InkStroke>::decode(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct Stroke"));
  JsonObjectReader r(v, "Stroke");
  overlays::InkStroke out;
  auto tool = r.required<std::string>("tool");
  auto points = r.required<std::vector<std::vector<double>>>("points");
  out.color = r.required<std::string>("color");
  out.thickness = r.required<double>("thickness");
  if (!r.ok()) return std::unexpected(r.error());
  auto parsed = overlays::ink_tool_from_text(tool);
  if (!parsed)
    return std::unexpected(fmt::format("unknown variant `{}`, expected one of `pen`, `ellipse`, `rect`", tool));
  out.tool = *parsed;
  out.points.reserve(points.size());
  for (const auto& p : points) {
    if (p.size() != 2)
      return std::unexpected(fmt::format("invalid length {}, expected an array of length 2", p.size()));
    out.points.push_back({p[0], p[1]});
  }
  return out;
}

}  // namespace kestrovia::core

namespace kestrovia::overlays {

namespace {

using host::App;
using page_api::AppHandle;
using page_api::Arg;
using page_api::CallingWindow;
using page_api::Deferred;
using page_api::Respond;
using page_api::Window;

}  // namespace

void register_ink_commands(page_api::CommandTable& table) {
  // Stamps the start of the shape the next ink_stroke will report.
  table.add(page_api::sync_command(
      "ink_stroke_begin", [](App& app) { ink_stroke_begin(app); }, AppHandle{}));
  table.add(page_api::sync_command(
      "ink_stroke",
      [](App& app, const CallingWindow& window, InkStroke stroke) { return ink_stroke(app, window.label, stroke); },
      AppHandle{}, Window{}, Arg<InkStroke>{"stroke"}));

  // Building a window waits for the main thread, so the open runs on the blocking pool.
  table.add(page_api::async_command(
      "teleprompter_open",
      [](App& app, host::Responder& respond) -> Deferred {
        // Failures are reported with the Shell error kind.
        return page_api::on_blocking_pool(
            app, respond, "{}", [&app] { return teleprompter_open(app); }, core::ErrorKind::Shell);
      },
      AppHandle{}, Respond{}));
  table.add(page_api::sync_command(
      "teleprompter_close", [](App& app) { return teleprompter_close(app); }, AppHandle{}));

  table.add(page_api::sync_command(
      "bubble_wanted", [](App& app) -> Json { return camera_bubble_wanted(app); }, AppHandle{}));
  table.add(page_api::sync_command(
      "bubble_setting_up",
      [](App& app, const CallingWindow& window, bool open) -> Json {
        // The label is the calling window's own, so a page can mark only itself as setting up the
        // camera or no longer doing so.
        bubble_setting_up(app, window.label, open);
        return nullptr;
      },
      AppHandle{}, Window{}, Arg<bool>{"open"}));
}

}  // namespace kestrovia::overlays
