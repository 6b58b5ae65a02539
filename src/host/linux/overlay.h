#pragma once
// The picker's overlay on the UI thread, as both screen backends (X11 and Wayland) show it: one
// window per pane, each showing its part of the picker's canvas and reporting the pointer, the
// buttons and Escape to the picker. The backends make the windows and place them.
#include <gtk/gtk.h>

#include <future>
#include <memory>
#include <vector>

#include "host/screen.h"
#include "util/result.h"

namespace host {

class PickerOverlay;

// One window of the overlay and the part of the picture it shows (physical pixels).
struct OverlayPane {
  PickerOverlay* overlay = nullptr;
  GtkWidget* window = nullptr;
  Rect picture;
  cairo_surface_t* surface = nullptr;  // wraps the canvas at this window's scale, made at its first paint
  // The window covers `picture` whatever its size (a full-screen window on a monitor whose geometry
  // may be in other units than the window's, as GNOME's physical layout gives the monitor's own
  // pixels): its scale is `picture` over its size, once it has one.
  bool covers_picture = false;
  // Picture pixels per logical unit of this window; `fallback` where it is not measured.
  double scale(int fallback) const;
};

class PickerOverlay {
 public:
  PickerOverlay(const Rect& area, OverlayClient& client) : m_area(area), m_client(&client) {}
  PickerOverlay(const PickerOverlay&) = delete;
  PickerOverlay& operator=(const PickerOverlay&) = delete;

  // The overlay's end, set when it closes.
  std::future<util::Result<void>> result() { return m_done.get_future(); }
  const Rect& area() const { return m_area; }
  OverlayClient& client() { return *m_client; }
  // GTK's pixels per logical unit: the picker speaks physical pixels.
  int scale() const { return m_scale; }
  void set_scale(int scale) { m_scale = scale; }

  // Takes `window` as a pane showing `picture`, with its drawing, pointer, button, key and close
  // events connected.
  OverlayPane& add_pane(GtkWidget* window, const Rect& picture);
  // Cancels the pick when the screen's size or monitors change.
  void watch_display(GdkScreen* screen);
  // A point of `pane`'s window (logical units, also beyond its edges while a button is held).
  Point physical(const OverlayPane& pane, double x, double y) const;
  // The pointer is at (`x`, `y`) of `pane`'s window.
  void pointer_moved(const OverlayPane& pane, double x, double y);
  void invalidate(const std::vector<Rect>& rects);
  // Ends the overlay: its windows go, its result is set, and the overlay deletes itself.
  void close();
  void cancel();

 protected:
  virtual ~PickerOverlay() = default;
  // Called first when the overlay closes, while its windows still exist.
  virtual void closing() {}

 private:
  static gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer pane);
  static gboolean on_motion(GtkWidget*, GdkEventMotion* e, gpointer pane);
  static gboolean on_press(GtkWidget*, GdkEventButton* e, gpointer pane);
  static gboolean on_release(GtkWidget*, GdkEventButton* e, gpointer pane);
  static gboolean on_key(GtkWidget*, GdkEventKey* e, gpointer pane);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer pane);
  static void on_display_change(GdkScreen*, gpointer self);

  Rect m_area;
  OverlayClient* m_client;
  int m_scale = 1;
  std::promise<util::Result<void>> m_done;
  std::vector<std::unique_ptr<OverlayPane>> m_panes;
  GdkScreen* m_screen = nullptr;
  gulong m_screen_signals[2] = {0, 0};
  bool m_closed = false;
};

}  // namespace host
