#pragma once
// Looks at the X display the tests run on: finds a top-level window by its
// title, asks it to close the way a window manager does, and takes a
// screenshot of the whole screen.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::gui_test {

class XDisplay {
 public:
  XDisplay() : display_(XOpenDisplay(nullptr)) {}
  ~XDisplay() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  // A viewable window titled `title`, searched below the root.
  std::optional<Window> find(const std::string& title) { return find_below(DefaultRootWindow(display_), title); }

  struct Size {
    int width, height;
  };
  Size size(Window window) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, window, &attributes);
    return {attributes.width, attributes.height};
  }

  void request_close(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

  // Gives `window` the keyboard and presses Ctrl+`key` on it.
  void press_ctrl(Window window, KeySym key) {
    XSetInputFocus(display_, window, RevertToParent, CurrentTime);
    XSync(display_, False);
    const KeyCode ctrl = XKeysymToKeycode(display_, XK_Control_L);
    const KeyCode code = XKeysymToKeycode(display_, key);
    XTestFakeKeyEvent(display_, ctrl, True, 0);
    XTestFakeKeyEvent(display_, code, True, 0);
    XTestFakeKeyEvent(display_, code, False, 0);
    XTestFakeKeyEvent(display_, ctrl, False, 0);
    XFlush(display_);
  }

  // Writes the screen to `path` as PNG; answers how many pixels have about
  // the colour `rgb` (to tell a rendered page from an empty window).
  std::optional<long> screenshot(const std::string& path, unsigned rgb) {
    Window root = DefaultRootWindow(display_);
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, root, &attributes);
    XImage* image = XGetImage(display_, root, 0, 0, unsigned(attributes.width), unsigned(attributes.height),
                              AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    const int w = attributes.width, h = attributes.height;
    std::vector<guchar> pixels(std::size_t(w) * h * 3);
    long matching = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const unsigned long p = XGetPixel(image, x, y);
        guchar* out = &pixels[(std::size_t(y) * w + x) * 3];
        out[0] = guchar((p >> 16) & 0xFF);
        out[1] = guchar((p >> 8) & 0xFF);
        out[2] = guchar(p & 0xFF);
        if (near(p, rgb)) ++matching;
      }
    }
    XDestroyImage(image);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, FALSE, 8, w, h, w * 3,
                                                 nullptr, nullptr);
    const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    if (!saved) return std::nullopt;
    return matching;
  }

 private:
  // Within a few steps per channel: the engine may round when it paints.
  static bool near(unsigned long pixel, unsigned rgb) {
    for (int shift : {0, 8, 16}) {
      const int a = int((pixel >> shift) & 0xFF), b = int((rgb >> shift) & 0xFF);
      if (a - b > 4 || b - a > 4) return false;
    }
    return true;
  }
  std::optional<Window> find_below(Window parent, const std::string& title) {
    Window root_return = 0, parent_return = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, parent, &root_return, &parent_return, &children, &count)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      XWindowAttributes attributes{};
      XGetWindowAttributes(display_, children[i], &attributes);
      if (attributes.map_state == IsViewable && XFetchName(display_, children[i], &name) && name) {
        if (title == name) found = children[i];
      }
      if (name) XFree(name);
      if (!found) found = find_below(children[i], title);
    }
    if (children) XFree(children);
    return found;
  }

  Display* display_;
};

}  // namespace kestrova::gui_test
