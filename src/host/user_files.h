#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

// What the application asks of the desktop on the user's behalf with a file: the open and save panels, the
// share picker and a file on the clipboard. The window host shows real panels and menus; the headless host
// answers as a script tells it.
namespace kestrovia::host {

struct OpenPanelRequest {
  std::string title;
  std::string filter_name;
  std::vector<std::string> extensions;  // without the dot
  bool multiple = false;
};

// A place in the calling window's page, in its points with the origin at the top-left.
struct PageRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const PageRect&) const = default;
};

// One service the share picker offers.
struct ShareItem {
  std::string id;
  std::string title;
};

// The chosen files as local paths or file URLs, in the panel's order; empty when the user cancelled.
using OpenPanelAnswer = std::function<void(std::vector<std::string>)>;
// The chosen place as a local path or file URL; none when the user cancelled.
using SavePanelAnswer = std::function<void(std::optional<std::string>)>;
// The chosen service's id; none when the picker was dismissed.
using SharePickerAnswer = std::function<void(std::optional<std::string>)>;
// Whether the clipboard took the file.
using ClipboardAnswer = std::function<void(bool)>;

}  // namespace kestrovia::host
