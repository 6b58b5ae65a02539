// Screen access on X11: the root window's size, the monitors through XRandR, a copy of the screen
// with XGetImage and the visible top-level windows in stacking order; the picker's overlay is an
// override-redirect GTK window on the UI thread.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <future>
#include <memory>

#include "host/host.h"
#include "host/linux/overlay.h"
#include "host/linux/x11_trap.h"
#include "host/linux/x11_backends.h"
#include "host/screen.h"

namespace host {

namespace {

// A display connection of the calling thread's own for one operation.
struct Connection {
  Display* d = XOpenDisplay(nullptr);
  ~Connection() {
    if (d) XCloseDisplay(d);
  }
};

// A window property of 32-bit items (longs in Xlib's form); empty when unset.
std::vector<unsigned long> property(Display* d, ::Window w, const char* name, Atom type) {
  Atom atom = XInternAtom(d, name, True);
  if (atom == None) return {};
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(d, w, atom, 0, 1 << 16, False, type, &actual, &format, &count, &after, &data) == Success &&
      data && format == 32) {
    auto* items = reinterpret_cast<unsigned long*>(data);
    out.assign(items, items + count);
  }
  if (data) XFree(data);
  return out;
}

bool has_atom(Display* d, const std::vector<unsigned long>& list, const char* name) {
  Atom atom = XInternAtom(d, name, True);
  return atom != None && std::find(list.begin(), list.end(), atom) != list.end();
}

// Pointer input passes through a window whose input shape is empty.
bool click_through(Display* d, ::Window w) {
  int event_base = 0, error_base = 0;
  if (!XShapeQueryExtension(d, &event_base, &error_base)) return false;
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(d, w, ShapeInput, &count, &ordering);
  if (rects) XFree(rects);
  return count == 0;
}

// The window's frame bounds on the root, or none when it is not a visible target.
std::optional<Rect> frame_bounds(Display* d, ::Window root, ::Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable || a.c_class == InputOnly) return std::nullopt;
  if (has_atom(d, property(d, w, "_NET_WM_STATE", XA_ATOM), "_NET_WM_STATE_HIDDEN")) return std::nullopt;
  if (has_atom(d, property(d, w, "_NET_WM_WINDOW_TYPE", XA_ATOM), "_NET_WM_WINDOW_TYPE_DESKTOP")) return std::nullopt;
  if (click_through(d, w)) return std::nullopt;
  int x = 0, y = 0;
  ::Window child;
  if (!XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child)) return std::nullopt;
  Rect r{x, y, x + a.width, y + a.height};
  auto extents = property(d, w, "_NET_FRAME_EXTENTS", XA_CARDINAL);  // left, right, top, bottom
  if (extents.size() == 4) {
    r.left -= int(extents[0]);
    r.right += int(extents[1]);
    r.top -= int(extents[2]);
    r.bottom += int(extents[3]);
  } else {
    // No window manager's frame: the window's own X border is what the user sees around it.
    const int b = a.border_width;
    r = {r.left - b, r.top - b, r.right + b, r.bottom + b};
  }
  // A window that draws its own decorations has invisible borders (its shadows) around the frame.
  auto shadows = property(d, w, "_GTK_FRAME_EXTENTS", XA_CARDINAL);  // left, right, top, bottom
  if (shadows.size() == 4) {
    r.left += int(shadows[0]);
    r.right -= int(shadows[1]);
    r.top += int(shadows[2]);
    r.bottom -= int(shadows[3]);
  }
  return r;
}

// ---- The overlay ---------------------------------------------------------------------------------

// One override-redirect window over the whole area, which holds the pointer and keyboard.
class X11Overlay : public PickerOverlay {
 public:
  using PickerOverlay::PickerOverlay;

  void open() {
    m_window = gtk_window_new(GTK_WINDOW_POPUP);  // override-redirect: above everything, no frame
    GtkWidget* window = m_window;
    gtk_window_set_title(GTK_WINDOW(window), "sorvi screenshot");
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
    gtk_widget_set_app_paintable(window, TRUE);
    set_scale(std::max(1, gdk_window_get_scale_factor(gdk_get_default_root_window())));
    const int k = scale();
    const Rect& a = area();
    int width = (a.width() + k - 1) / k, height = (a.height() + k - 1) / k;
    gtk_window_move(GTK_WINDOW(window), a.left / k, a.top / k);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    gtk_widget_set_size_request(window, width, height);
    gtk_widget_add_events(window, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                      GDK_KEY_PRESS_MASK | GDK_STRUCTURE_MASK);
    add_pane(window, {0, 0, a.width(), a.height()});
    g_signal_connect(window, "map-event", G_CALLBACK(on_map), this);
    GdkScreen* screen = gtk_widget_get_screen(window);
    watch_display(screen);
    // The first highlight is where the pointer already is.
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_screen_get_display(screen)));
    int x = 0, y = 0;
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    Point at{int(x * k), int(y * k)};
    client().pointer_moved({at.x - a.left, at.y - a.top});
    gtk_widget_show(window);
  }

 private:
  void closing() override {
    if (m_grab_retry) g_source_remove(m_grab_retry);
    if (m_seat) gdk_seat_ungrab(m_seat);
  }

  // Keyboard and pointer come here while the picker is open, also beyond its edges. The window
  // manager never focuses an override-redirect window: without the grab, Escape would go elsewhere.
  bool grab() {
    GdkDisplay* display = gtk_widget_get_display(m_window);
    GdkSeat* s = gdk_display_get_default_seat(display);
    GdkCursor* cross = gdk_cursor_new_for_display(display, GDK_CROSSHAIR);
    bool ok = gdk_seat_grab(s, gtk_widget_get_window(m_window), GDK_SEAT_CAPABILITY_ALL, TRUE, cross, nullptr,
                            nullptr, nullptr) == GDK_GRAB_SUCCESS;
    if (cross) g_object_unref(cross);
    if (ok) m_seat = s;
    return ok;
  }

  static gboolean on_grab_retry(gpointer p) {
    auto* o = static_cast<X11Overlay*>(p);
    if (!o->grab()) return G_SOURCE_CONTINUE;
    o->m_grab_retry = 0;
    return G_SOURCE_REMOVE;
  }

  static gboolean on_map(GtkWidget* w, GdkEvent*, gpointer p) {
    auto* o = static_cast<X11Overlay*>(p);
    // The shortcut that opened the picker keeps the keyboard grabbed until its keys are released.
    if (!o->grab() && !o->m_grab_retry) o->m_grab_retry = g_timeout_add(50, on_grab_retry, o);
    gtk_window_present(GTK_WINDOW(w));
    return FALSE;
  }

  GtkWidget* m_window = nullptr;
  GdkSeat* m_seat = nullptr;
  guint m_grab_retry = 0;
};

class X11Screen : public Screen {
 public:
  explicit X11Screen(Host& host) : m_host(host) {}

  util::Result<Rect> virtual_screen() override {
    Connection c;
    if (!c.d) return util::fail("no X display");
    ::Screen* s = DefaultScreenOfDisplay(c.d);
    return Rect{0, 0, WidthOfScreen(s), HeightOfScreen(s)};
  }

  util::Result<std::vector<std::uint8_t>> copy(const Rect& area) override {
    Connection c;
    if (!c.d) return util::fail("no X display");
    XImage* image = nullptr;
    int error = 0;
    {
      linux_x11::ErrorTrap trap(c.d);
      image = XGetImage(c.d, DefaultRootWindow(c.d), area.left, area.top, unsigned(area.width()),
                        unsigned(area.height()), AllPlanes, ZPixmap);
      error = trap.sync();
    }
    if (!image) return util::fail("the screen cannot be copied (X error " + std::to_string(error) + ")");
    const std::size_t row_bytes = std::size_t(area.width()) * 4;
    bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xff0000 &&
                  image->green_mask == 0xff00 && image->blue_mask == 0xff;
    std::vector<std::uint8_t> out;
    if (direct) {
      // Already blue, green, red, unused: the rows are taken as they are, without filling the
      // picture first (32 MiB at 4K).
      out.reserve(row_bytes * std::size_t(area.height()));
      for (int y = 0; y < area.height(); ++y) {
        const char* row = image->data + std::size_t(y) * std::size_t(image->bytes_per_line);
        out.insert(out.end(), row, row + row_bytes);
      }
      XDestroyImage(image);
      return out;
    }
    out.resize(row_bytes * std::size_t(area.height()));
    auto shift_of = [](unsigned long mask) {
      int s = 0;
      while (mask && !(mask & 1)) mask >>= 1, ++s;
      return std::pair{s, mask};
    };
    auto [rs, rm] = shift_of(image->red_mask);
    auto [gs, gm] = shift_of(image->green_mask);
    auto [bs, bm] = shift_of(image->blue_mask);
    auto scale = [](unsigned long v, unsigned long max) { return std::uint8_t(max ? v * 255 / max : 0); };
    for (int y = 0; y < area.height(); ++y) {
      std::uint8_t* row = out.data() + std::size_t(y) * row_bytes;
      for (int x = 0; x < area.width(); ++x) {
        unsigned long p = XGetPixel(image, x, y);
        row[x * 4 + 0] = scale((p >> bs) & bm, bm);
        row[x * 4 + 1] = scale((p >> gs) & gm, gm);
        row[x * 4 + 2] = scale((p >> rs) & rm, rm);
        row[x * 4 + 3] = 0;
      }
    }
    XDestroyImage(image);
    return out;
  }

  std::vector<Rect> windows() override {
    Connection c;
    if (!c.d) return {};
    ::Window root = DefaultRootWindow(c.d);
    linux_x11::ErrorTrap trap(c.d);  // a window may go away while we look at it
    // The window manager's stacking list, bottom to top; without one, the root's children.
    std::vector<::Window> stack;
    for (unsigned long w : property(c.d, root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW)) stack.push_back(::Window(w));
    if (stack.empty()) {
      ::Window parent, unused, *children = nullptr;
      unsigned count = 0;
      if (XQueryTree(c.d, root, &unused, &parent, &children, &count) && children) {
        for (unsigned i = 0; i < count; ++i) {
          XWindowAttributes a;
          if (XGetWindowAttributes(c.d, children[i], &a) && !a.override_redirect) stack.push_back(children[i]);
        }
        XFree(children);
      }
    }
    std::vector<Rect> out;
    for (auto it = stack.rbegin(); it != stack.rend(); ++it)
      if (auto r = frame_bounds(c.d, root, *it)) out.push_back(*r);
    return out;
  }

  std::vector<Rect> monitors() override {
    Connection c;
    if (!c.d) return {};
    std::vector<Rect> out;
    int count = 0;
    XRRMonitorInfo* list = XRRGetMonitors(c.d, DefaultRootWindow(c.d), True, &count);
    for (int i = 0; list && i < count; ++i)
      out.push_back({list[i].x, list[i].y, list[i].x + list[i].width, list[i].y + list[i].height});
    if (list) XRRFreeMonitors(list);
    if (out.empty()) {
      ::Screen* s = DefaultScreenOfDisplay(c.d);
      out.push_back({0, 0, WidthOfScreen(s), HeightOfScreen(s)});
    }
    return out;
  }

  util::Result<void> run_overlay(const Rect& area, OverlayClient& client) override {
    auto* overlay = new X11Overlay(area, client);
    auto result = overlay->result();
    // GTK belongs to the UI thread: the overlay lives there and this thread waits for its end.
    m_host.run_on_ui([overlay] { overlay->open(); });
    return result.get();
  }

 private:
  Host& m_host;
};

}  // namespace

std::shared_ptr<Screen> make_x11_screen(Host& host) { return std::make_shared<X11Screen>(host); }

}  // namespace host
