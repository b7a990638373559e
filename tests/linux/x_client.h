#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The tests' own X client: top-level windows of known content, titles, owners and icons, a patterned
// root, the pointer moved at will. Content is set as each window's background pixmap, so the server
// repaints it without the client answering anything. Kept free of Xlib's headers (their macros clash
// with GoogleTest).
namespace kestrovia::linux_test {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// The colour at (x, y) of a window (or the root) painted with `seed`: changes every pixel in both
// directions, so a picture one pixel off is caught.
inline Rgb pattern(std::uint32_t seed, int x, int y) {
  return {static_cast<std::uint8_t>(x * 7 + y * 3 + seed * 41), static_cast<std::uint8_t>(y * 5 + seed * 97),
          static_cast<std::uint8_t>((x ^ y) + seed * 13)};
}

class XClient {
 public:
  struct Spec {
    int x = 0, y = 0, width = 100, height = 100;
    std::string title;
    std::optional<int> pid;
    std::uint32_t seed = 1;
    std::string wm_class;                            // "name.Class" parts: both set to this
    std::optional<std::vector<unsigned long>> icon;  // _NET_WM_ICON
  };

  explicit XClient(const std::string& display);
  ~XClient();
  bool ok() const;

  // Painted, and mapped unless asked otherwise, before this returns; the window's id. `type`: its
  // _NET_WM_WINDOW_TYPE, e.g. "_NET_WM_WINDOW_TYPE_DOCK".
  std::uint32_t map(const Spec& spec, const std::string& type = {}, bool mapped = true);
  void raise(std::uint32_t window);
  void move(std::uint32_t window, int x, int y);
  void destroy(std::uint32_t window);
  // Unmaps a window (as a minimised one is) and maps it again.
  void hide(std::uint32_t window);
  void show(std::uint32_t window);
  void paint_root(std::uint32_t seed);
  // Paints the whole window anew with the colour the function gives each pixel (a page redrawn
  // scrolled, for instance); done once this returns.
  void repaint(std::uint32_t window, int width, int height, const std::function<Rgb(int x, int y)>& colour);
  void set_work_area(int x, int y, int width, int height);
  // The root's resources (RESOURCE_MANAGER), as xrdb leaves them: read by a connection when it opens.
  void set_resources(const std::string& text);
  // Plays the window manager's part: the client list bottom to top; empty removes it.
  void set_client_list(const std::vector<std::uint32_t>& bottom_to_top);
  void warp_pointer(int x, int y);
  void sync();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace kestrovia::linux_test
