/*
 * Wraps one Xlib connection to inspect and drive top-level windows from outside the process.
 * Searches walk the whole tree from the root, matching the UTF-8 _NET_WM_NAME and requiring a
 * viewable or iconic window, because window managers reparent clients into frames. Actions send
 * their requests and flush at once, since no event loop reads this connection. Pixel reads and
 * screenshots grab the root window's image. The methods use display_ without testing it, so
 * callers check ok() first.
 */
#include "ovisk/shell/testing/x11.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <chrono>
#include <thread>
#include <vector>

namespace ovisk::shell::testing {

namespace {

// The display may still be starting when a test begins: try for a few seconds.
Display* open_display() {
  // 50 tries at 100 ms each allow about 5 s.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (Display* d = XOpenDisplay(nullptr)) return d;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return nullptr;
}

}  // namespace

X11Display::X11Display() : display_(open_display()) {
  // Windows come and go while they are looked at: an error about one that has just gone is not fatal.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}
X11Display::~X11Display() {
  if (display_) XCloseDisplay(display_);
}

std::string X11Display::title_of(::Window window) {
  Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
  Atom net_name = XInternAtom(display_, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  std::string title;
  // Asks for up to 1024 32-bit units of UTF8_STRING. A window that sets only the older WM_NAME
  // gets an empty title and so never matches.
  if (XGetWindowProperty(display_, window, net_name, 0, 1024, False, utf8, &type, &format, &items, &after, &data) ==
          Success && data) {
    title.assign(reinterpret_cast<char*>(data), items);
    XFree(data);
  }
  return title;
}

void X11Display::collect(::Window parent, const std::string& title, std::optional<::Window>& found, int& count) {
  ::Window root, up, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(display_, parent, &root, &up, &children, &n)) return;
  for (unsigned i = 0; i < n; ++i) {
    // A matching window's own subtree is not searched. Every other child is searched, so a client
    // is found one or more levels down inside its frame.
    if (title_of(children[i]) == title && (is_viewable(children[i]) || is_iconic(children[i]))) {
      // XQueryTree lists children bottom to top, so found keeps the lowest match in stacking order
      // while count counts all of them.
      if (!found) found = children[i];
      ++count;
    } else {
      collect(children[i], title, found, count);  // clients inside window-manager frames
    }
  }
  if (children) XFree(children);
}

std::optional<::Window> X11Display::find_window(const std::string& title, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::optional<::Window> found;
    int count = 0;
    collect(DefaultRootWindow(display_), title, found, count);
    // The tree is searched at least once, then again every 100 ms until the deadline.
    if (found || std::chrono::steady_clock::now() > deadline) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

int X11Display::count_windows(const std::string& title) {
  std::optional<::Window> found;
  int count = 0;
  collect(DefaultRootWindow(display_), title, found, count);
  return count;
}

std::optional<X11Geometry> X11Display::geometry(::Window window) {
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(display_, window, &attrs)) return std::nullopt;
  int x = 0, y = 0;
  ::Window child;
  // Translating the window's (0,0) into root coordinates gives its on-screen corner even inside a
  // frame. The size is the client's own, without decorations.
  XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
  return X11Geometry{x, y, static_cast<unsigned>(attrs.width), static_cast<unsigned>(attrs.height)};
}

bool X11Display::is_viewable(::Window window) {
  XWindowAttributes attrs;
  return XGetWindowAttributes(display_, window, &attrs) && attrs.map_state == IsViewable;
}

bool X11Display::is_iconic(::Window window) {
  Atom wm_state = XInternAtom(display_, "WM_STATE", False);
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  bool iconic = false;
  if (XGetWindowProperty(display_, window, wm_state, 0, 2, False, wm_state, &type, &format, &items, &after, &data) ==
          Success && data) {
    // Xlib hands format-32 properties to the client as an array of long, and the first element of
    // WM_STATE is the state.
    iconic = items > 0 && reinterpret_cast<long*>(data)[0] == IconicState;
    XFree(data);
  }
  return iconic;
}

bool X11Display::is_active(::Window window) {
  Atom active = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  bool result = false;
  if (XGetWindowProperty(display_, DefaultRootWindow(display_), active, 0, 1, False, XA_WINDOW, &type, &format,
                         &items, &after, &data) == Success && data) {
    // Active only when the root's _NET_ACTIVE_WINDOW names exactly this window.
    result = items == 1 && reinterpret_cast<::Window*>(data)[0] == window;
    XFree(data);
  }
  return result;
}

void X11Display::iconify(::Window window) {
  // XIconifyWindow asks the window manager through a message to the root, so the window becomes
  // iconic only once the manager acts.
  XIconifyWindow(display_, window, DefaultScreen(display_));
  XFlush(display_);
}

void X11Display::move_resize(::Window window, int x, int y, unsigned width, unsigned height) {
  XMoveResizeWindow(display_, window, x, y, width, height);
  XFlush(display_);
}

void X11Display::close(::Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  // WM_DELETE_WINDOW lets the client decide whether to close, as its close button would. The event
  // goes straight to that window with no event mask.
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display_, window, False, NoEventMask, &event);
  XFlush(display_);
}

std::optional<unsigned long> X11Display::pixel(int x, int y) {
  XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  // Keeps the low 24 bits, which read as 0xRRGGBB where the visual stores 8 bits per channel in
  // that order.
  unsigned long p = XGetPixel(image, 0, 0) & 0xffffff;
  XDestroyImage(image);
  return p;
}

bool X11Display::screenshot(const std::string& png_path) {
  ::Window root = DefaultRootWindow(display_);
  XWindowAttributes attrs;
  XGetWindowAttributes(display_, root, &attrs);
  XImage* image = XGetImage(display_, root, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
  if (!image) return false;
  // Packed RGB at 3 bytes per pixel, so a 1920x1080 screen takes 6,220,800 bytes.
  std::vector<guchar> rgb(static_cast<std::size_t>(attrs.width) * attrs.height * 3);
  for (int y = 0; y < attrs.height; ++y) {
    for (int x = 0; x < attrs.width; ++x) {
      unsigned long p = XGetPixel(image, x, y);
      guchar* out = &rgb[(static_cast<std::size_t>(y) * attrs.width + x) * 3];
      out[0] = (p >> 16) & 0xff;
      out[1] = (p >> 8) & 0xff;
      out[2] = p & 0xff;
    }
  }
  XDestroyImage(image);
  // The pixbuf borrows rgb's memory with no destroy function. That is sound because it is unreffed
  // before rgb goes out of scope.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, attrs.width, attrs.height,
                                               attrs.width * 3, nullptr, nullptr);
  bool saved = gdk_pixbuf_save(pixbuf, png_path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved;
}

}  // namespace ovisk::shell::testing
