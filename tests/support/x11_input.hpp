#pragma once
// Finding a top-level window by its title on the test display and clicking into it the way a user
// does (XTest pointer events), for end-to-end tests.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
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
