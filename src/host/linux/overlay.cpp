/*
 * Turns GTK events on the overlay's windows into calls on the picker's client, and the client's
 * changed rectangles into redraws. Events arrive in logical units of one window, are converted to
 * physical pixels of the whole picture, and redraws take the opposite way. Drawing asks the client
 * to bring just the exposed part of its canvas up to date, then paints it through a cairo surface
 * kept per pane. Every ending goes through close(), which deletes the overlay, so no handler may
 * touch it afterwards.
 */
#include "host/linux/overlay.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace host {
namespace {

// Paints the window's part `clip` (logical pixels) from the canvas, which covers `width` x `height`
// physical pixels at `scale` per logical one; `dirty` is the physical part the picker has just
// drawn, and (`origin_x`, `origin_y`) the canvas pixel at the window's top-left corner.
void paint_canvas(cairo_t* cr, cairo_surface_t*& surface, const std::uint8_t* canvas, int width, int height,
                  double scale, const Rect& dirty, const GdkRectangle& clip, int origin_x, int origin_y) {
  // The canvas address and the scale are taken at the first paint only, so the canvas must stay
  // where it is for as long as the surface lives.
  if (!surface) {
    surface = cairo_image_surface_create_for_data(const_cast<std::uint8_t*>(canvas), CAIRO_FORMAT_RGB24, width,
                                                  height, width * 4);
    cairo_surface_set_device_scale(surface, scale, scale);
  }
  // The client writes the pixels behind cairo's back; cairo has to be told, or it may paint from
  // an older cached copy.
  cairo_surface_mark_dirty_rectangle(surface, dirty.left, dirty.top, dirty.width(), dirty.height());
  // The canvas is shifted so that this window's corner lands at 0,0: an origin of 1920 at scale 2
  // gives -960 logical units.
  cairo_set_source_surface(cr, surface, -double(origin_x) / scale, -double(origin_y) / scale);
  cairo_rectangle(cr, clip.x, clip.y, clip.width, clip.height);
  cairo_fill(cr);
}

// Rectangles that do not meet come out with their edges crossed, so callers test empty() before
// using the result.
Rect intersect(const Rect& a, const Rect& b) {
  return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
}

}  // namespace

// A window not yet laid out has a width of 0 or 1 and gets the fallback. A picture 2560 pixels
// wide in a window of 2048 units gives 1.25.
double OverlayPane::scale(int fallback) const {
  if (!covers_picture) return fallback;
  int width = window && gtk_widget_get_realized(window) ? gtk_widget_get_allocated_width(window) : 0;
  if (width <= 1 || picture.empty()) return fallback;
  return double(picture.width()) / width;
}

// Rounds down rather than towards zero, so that points left of or above the window stay outside
// it: at scale 2, x = -0.25 becomes -1, not 0.
Point PickerOverlay::physical(const OverlayPane& pane, double x, double y) const {
  double k = pane.scale(m_scale);
  return {pane.picture.left + int(std::floor(x * k)), pane.picture.top + int(std::floor(y * k))};
}

// The signal handlers keep the raw pane pointer, so each pane lives in its own allocation and does
// not move when the vector grows.
OverlayPane& PickerOverlay::add_pane(GtkWidget* window, const Rect& picture) {
  auto pane = std::make_unique<OverlayPane>();
  pane->overlay = this;
  pane->window = window;
  pane->picture = picture;
  OverlayPane* raw = pane.get();
  g_signal_connect(window, "draw", G_CALLBACK(on_draw), raw);
  g_signal_connect(window, "motion-notify-event", G_CALLBACK(on_motion), raw);
  g_signal_connect(window, "button-press-event", G_CALLBACK(on_press), raw);
  g_signal_connect(window, "button-release-event", G_CALLBACK(on_release), raw);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), raw);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), raw);
  m_panes.push_back(std::move(pane));
  return *raw;
}

void PickerOverlay::watch_display(GdkScreen* screen) {
  m_screen = screen;
  m_screen_signals[0] = g_signal_connect(screen, "size-changed", G_CALLBACK(on_display_change), this);
  m_screen_signals[1] = g_signal_connect(screen, "monitors-changed", G_CALLBACK(on_display_change), this);
}

void PickerOverlay::pointer_moved(const OverlayPane& pane, double x, double y) {
  invalidate(m_client->pointer_moved(physical(pane, x, y)));
}

void PickerOverlay::invalidate(const std::vector<Rect>& rects) {
  for (const Rect& r : rects)
    for (auto& pane : m_panes) {
      const Rect& p = pane->picture;
      Rect in = intersect(r, p);
      if (in.empty()) continue;
      const double k = pane->scale(m_scale);
      // Edges are rounded outwards so that no partly covered unit is missed: at scale 1.5, pixels
      // 10 to 20 become units 6 to 14.
      int left = int(std::floor((in.left - p.left) / k)), top = int(std::floor((in.top - p.top) / k));
      int right = int(std::ceil((in.right - p.left) / k)), bottom = int(std::ceil((in.bottom - p.top) / k));
      gtk_widget_queue_draw_area(pane->window, left, top, right - left, bottom - top);
    }
}

// Needs an overlay made with new. The flag stops a second entry while closing() or the destruction
// of the windows is still running.
void PickerOverlay::close() {
  if (m_closed) return;
  m_closed = true;
  closing();
  // The screen outlives the overlay, and a handler left connected would be called with a deleted
  // object.
  for (gulong id : m_screen_signals)
    if (id && m_screen) g_signal_handler_disconnect(m_screen, id);
  for (auto& pane : m_panes) {
    gtk_widget_destroy(pane->window);
    if (pane->surface) cairo_surface_destroy(pane->surface);
  }
  // The result is set only once the windows and the surfaces wrapping the canvas are gone, since
  // whoever waits for it may then release the client.
  m_done.set_value({});
  delete this;
}

void PickerOverlay::cancel() {
  m_client->cancel();
  close();
}

gboolean PickerOverlay::on_draw(GtkWidget*, cairo_t* cr, gpointer p) {
  auto* pane = static_cast<OverlayPane*>(p);
  PickerOverlay* o = pane->overlay;
  GdkRectangle clip;
  if (!gdk_cairo_get_clip_rectangle(cr, &clip)) return TRUE;
  const double k = pane->scale(o->m_scale);
  const Rect& picture = pane->picture;
  // The clip is widened to whole pixels and cut to this pane's picture: at scale 1.5, units 1 to 4
  // become pixels 1 to 6.
  Rect dirty = intersect({picture.left + int(std::floor(clip.x * k)), picture.top + int(std::floor(clip.y * k)),
                          picture.left + int(std::ceil((clip.x + clip.width) * k)),
                          picture.top + int(std::ceil((clip.y + clip.height) * k))},
                         picture);
  if (dirty.empty()) return TRUE;
  const std::uint8_t* canvas = o->m_client->draw(dirty);
  paint_canvas(cr, pane->surface, canvas, o->m_area.width(), o->m_area.height(), k, dirty, clip, picture.left,
               picture.top);
  return TRUE;
}

gboolean PickerOverlay::on_motion(GtkWidget*, GdkEventMotion* e, gpointer p) {
  auto* pane = static_cast<OverlayPane*>(p);
  pane->overlay->pointer_moved(*pane, e->x, e->y);
  return TRUE;
}

gboolean PickerOverlay::on_press(GtkWidget*, GdkEventButton* e, gpointer p) {
  auto* pane = static_cast<OverlayPane*>(p);
  // GDK sends extra double and triple click events besides the plain presses; only the plain ones
  // count.
  if (e->type == GDK_BUTTON_PRESS && e->button == 1)
    pane->overlay->m_client->left_pressed(pane->overlay->physical(*pane, e->x, e->y));
  return TRUE;
}

// The right button cancels the picker; the left one ends a press, which may finish the pick.
gboolean PickerOverlay::on_release(GtkWidget*, GdkEventButton* e, gpointer p) {
  auto* pane = static_cast<OverlayPane*>(p);
  PickerOverlay* o = pane->overlay;
  if (e->button == 3) {
    o->cancel();
  } else if (e->button == 1) {
    bool finished = false;
    // The last changes are passed on before close(), which deletes `o`.
    o->invalidate(o->m_client->left_released(o->physical(*pane, e->x, e->y), finished));
    if (finished) o->close();
  }
  return TRUE;
}

gboolean PickerOverlay::on_key(GtkWidget*, GdkEventKey* e, gpointer p) {
  if (e->keyval == GDK_KEY_Escape) static_cast<OverlayPane*>(p)->overlay->cancel();
  return TRUE;
}

gboolean PickerOverlay::on_delete(GtkWidget*, GdkEvent*, gpointer p) {
  // The windows are already destroyed here; returning TRUE keeps GTK from running its own default
  // destruction.
  static_cast<OverlayPane*>(p)->overlay->cancel();
  return TRUE;
}

void PickerOverlay::on_display_change(GdkScreen*, gpointer self) { static_cast<PickerOverlay*>(self)->cancel(); }

}  // namespace host
