#pragma once

// Looks at and drives top-level windows from outside, as a user and a window manager would:
// find by title, geometry, iconify, close (WM_DELETE_WINDOW), the active window, screenshots.

#include <X11/Xlib.h>

#include <chrono>
#include <optional>
#include <string>

namespace ovisk::shell::testing {

struct X11Geometry {
  int x = 0;  // the client area's top-left corner on the root window
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
};

class X11Display {
 public:
  X11Display();  // the display of $DISPLAY
  ~X11Display();
  X11Display(const X11Display&) = delete;
  X11Display& operator=(const X11Display&) = delete;
  bool ok() const { return display_ != nullptr; }

  // A viewable or iconic client window with this title, waiting up to `limit`.
  std::optional<::Window> find_window(const std::string& title, std::chrono::milliseconds limit);
  int count_windows(const std::string& title);
  std::optional<X11Geometry> geometry(::Window window);
  bool is_viewable(::Window window);
  bool is_iconic(::Window window);
  bool is_active(::Window window);  // the window manager's _NET_ACTIVE_WINDOW
  void iconify(::Window window);
  void move_resize(::Window window, int x, int y, unsigned width, unsigned height);
  void close(::Window window);
  // The colour (0xRRGGBB) of a pixel of the screen.
  std::optional<unsigned long> pixel(int x, int y);
  // The whole screen as a PNG file.
  bool screenshot(const std::string& png_path);

 private:
  void collect(::Window parent, const std::string& title, std::optional<::Window>& found, int& count);
  std::string title_of(::Window window);
  Display* display_ = nullptr;
};

}  // namespace ovisk::shell::testing
