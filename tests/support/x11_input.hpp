#pragma once
// Finding a top-level window by its title on the test display and clicking into it the way a user
// does (XTest pointer events), for end-to-end tests.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace trovana::updater::test {

struct WindowBox {
  ::Window id = 0;
  int x = 0, y = 0, width = 0, height = 0;
};

class XDisplay {
 public:
  XDisplay() : d_(XOpenDisplay(nullptr)) {
    // Windows come and go while the tree is walked; a vanished one is not an error of the test.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XDisplay() {
    if (d_) XCloseDisplay(d_);
  }
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;
  [[nodiscard]] bool ok() const { return d_ != nullptr; }

  // The viewable window whose UTF-8 title (_NET_WM_NAME, else WM_NAME) is `title`.
  [[nodiscard]] std::optional<WindowBox> find(std::string_view title) {
    return search(DefaultRootWindow(d_), title);
  }

  [[nodiscard]] std::optional<WindowBox> wait_for(std::string_view title, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto w = find(title)) return w;
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  [[nodiscard]] bool wait_gone(std::string_view title, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (find(title)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }

  // A primary-button click at a point of the screen.
  // A place in a window: a fraction of its width across, and pixels up from its bottom edge.
  struct Spot {
    double across;
    int from_bottom;
  };

  // Waits for the window titled `title` as wait_for does, then until it is ready for a click at
  // each of `spots`: the window keeps one place and size from one look to the next, and a small
  // area around each spot is painted in more than one colour, as a drawn button is. Returns the
  // window as it then stands.
  [[nodiscard]] std::optional<WindowBox> wait_for_painted(std::string_view title, std::chrono::milliseconds limit,
                                                          std::initializer_list<Spot> spots) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<WindowBox> last;
    for (;;) {
      XSync(d_, False);
      auto now = find(title);
      if (now && last && same_place(*now, *last)) {
        bool painted = true;
        for (const Spot& spot : spots)
          painted = painted && varied(*now, static_cast<int>(now->width * spot.across), now->height - spot.from_bottom);
        if (painted) return now;
      }
      last = now;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  void click(int x, int y) {
    XTestFakeMotionEvent(d_, -1, x, y, CurrentTime);
    XSync(d_, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    XTestFakeButtonEvent(d_, 1, True, CurrentTime);
    XSync(d_, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    XTestFakeButtonEvent(d_, 1, False, CurrentTime);
    XSync(d_, False);
  }

 private:
  std::optional<std::string> title_of(::Window w) {
    Atom net_name = XInternAtom(d_, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(d_, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) ==
            Success &&
        data) {
      std::string s(reinterpret_cast<char*>(data), n);
      XFree(data);
      return s;
    }
    char* name = nullptr;
    if (XFetchName(d_, w, &name) && name) {
      std::string s(name);
      XFree(name);
      return s;
    }
    return std::nullopt;
  }

  static bool same_place(const WindowBox& a, const WindowBox& b) {
    return a.id == b.id && a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
  }

  // More than one pixel value in the 40 x 16 area centred on (x, y) of the window.
  bool varied(const WindowBox& box, int x, int y) {
    const int w = 40, h = 16;
    const int left = std::max(0, std::min(x - w / 2, box.width - w));
    const int top = std::max(0, std::min(y - h / 2, box.height - h));
    if (box.width < w || box.height < h) return false;
    XImage* image = XGetImage(d_, box.id, left, top, w, h, AllPlanes, ZPixmap);
    if (!image) return false;
    const unsigned long first = XGetPixel(image, 0, 0);
    bool found = false;
    for (int j = 0; j < h && !found; ++j)
      for (int i = 0; i < w && !found; ++i) found = XGetPixel(image, i, j) != first;
    XDestroyImage(image);
    return found;
  }

  std::optional<WindowBox> search(::Window w, std::string_view title) {
    XWindowAttributes a;
    if (w != DefaultRootWindow(d_)) {
      if (!XGetWindowAttributes(d_, w, &a) || a.map_state != IsViewable) return std::nullopt;
      if (auto t = title_of(w); t && *t == title) {
        int x = 0, y = 0;
        ::Window child;
        XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &x, &y, &child);
        return WindowBox{w, x, y, a.width, a.height};
      }
    }
    ::Window root, parent, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d_, w, &root, &parent, &children, &count)) return std::nullopt;
    std::optional<WindowBox> found;
    for (unsigned int i = 0; i < count && !found; ++i) found = search(children[i], title);
    if (children) XFree(children);
    return found;
  }

  Display* d_;
};

}  // namespace trovana::updater::test
