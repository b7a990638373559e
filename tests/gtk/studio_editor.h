#pragma once

// The studio's editor of a recording as the screen shows it, found by its pixels, and the shell commands that
// make and read recordings: shared by the editor's tests and the export benchmark, which both drive it with the
// pointer.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <optional>
#include <utility>
#include <vector>

#include "gtk/private_desktop.h"

namespace kestrovia::testing {

// The timeline's two handles are the only orange of the page; the rows of tools lie under the timeline at fixed
// offsets, their buttons 160 px wide with 8 px between them, starting 8 px left of the timeline's track.
struct Editor {
  int start_x = 0, end_x = 0;  // centres of the handles, on screen
  int top = 0, bottom = 0;     // the timeline's rows, on screen
  int left = 0;                // the editor's left edge, on screen

  static constexpr int kRowPitch = 42;  // a row of 34 px and the gap of 8 px under it
  // The centre of button `index` of tool row `row` (0: export, 1: voice-over, 2: captions).
  std::pair<int, int> button(int row, int index) const {
    return {left + index * 168 + 80, bottom + 8 + kRowPitch * (row + 1) + 17};
  }
  // The caption line lies just over the timeline.
  int caption_top() const { return top - 8 - 30; }
};

// The editor in a picture of the studio's window taken at (x0, y0) on screen. The handles are the lowest orange
// of the stage, the window's left column (a test picture in the video may hold orange of its own, and so may the
// thumbnails of the library and the edit panels in the right column: 26 % of the window, 220 to 340 px, with
// 16 px of padding and a gap of 12 px): the orange columns of the 40 rows that end at the lowest orange pixel.
inline std::optional<Editor> find_editor(const PrivateDesktop::ScreenPicture& picture, int x0, int y0) {
  auto orange = [&](int x, int y) {
    int r = picture.at(x, y, 0), g = picture.at(x, y, 1), b = picture.at(x, y, 2);
    return r > 235 && g > 115 && g < 160 && b < 40;
  };
  const int stage_right = std::max(0, picture.width - 16 - std::clamp(picture.width * 26 / 100, 220, 340) - 12);
  int bottom = -1;
  for (int y = picture.height - 1; y >= 0 && bottom < 0; --y)
    for (int x = 0; x < stage_right; ++x)
      if (orange(x, y)) {
        bottom = y;
        break;
      }
  if (bottom < 0) return std::nullopt;
  std::vector<int> columns;
  int top = bottom;
  for (int x = 0; x < stage_right; ++x) {
    bool any = false;
    for (int y = std::max(0, bottom - 40); y <= bottom; ++y)
      if (orange(x, y)) {
        any = true;
        top = std::min(top, y);
      }
    if (any) columns.push_back(x);
  }
  if (columns.size() < 4) return std::nullopt;
  // Two runs of columns: the start handle's and the end handle's.
  std::size_t split = 0;
  for (std::size_t i = 1; i < columns.size(); ++i)
    if (columns[i] - columns[i - 1] > 2) split = i;
  if (split == 0) return std::nullopt;
  Editor e;
  e.start_x = x0 + (columns.front() + columns[split - 1]) / 2;
  e.end_x = x0 + (columns[split] + columns.back()) / 2;
  e.top = y0 + top;
  e.bottom = y0 + bottom + 1;
  e.left = e.start_x - 8;
  return e;
}

// What a shell command prints on its standard output, and whether it exited with 0.
inline std::pair<bool, std::string> run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {false, out};
  char chunk[4096];
  while (size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
  return {pclose(pipe) == 0, out};
}

// A path as one word of a shell command.
inline std::string quoted(const std::filesystem::path& path) {
  return "'" + path.string() + "'";
}

}  // namespace kestrovia::testing
