#pragma once
// What the picker's overlay windows (X11 and Wayland) share: showing the picker's canvas, and what
// a button release means.
#include <gtk/gtk.h>

#include <cstdint>

#include "host/screen.h"

namespace host {

// Paints the window's part `clip` (logical pixels) from the canvas, which covers `width` x `height`
// physical pixels at `scale` per logical one; `dirty` is the physical part the picker has just
// drawn, and (`origin_x`, `origin_y`) the canvas pixel at the window's top-left corner. The surface
// wraps the canvas, made at the first paint.
inline void paint_canvas(cairo_t* cr, cairo_surface_t*& surface, const std::uint8_t* canvas, int width, int height,
                         double scale, const Rect& dirty, const GdkRectangle& clip, int origin_x = 0, int origin_y = 0) {
  if (!surface) {
    surface = cairo_image_surface_create_for_data(const_cast<std::uint8_t*>(canvas), CAIRO_FORMAT_RGB24, width,
                                                  height, width * 4);
    cairo_surface_set_device_scale(surface, scale, scale);
  }
  cairo_surface_mark_dirty_rectangle(surface, dirty.left, dirty.top, dirty.width(), dirty.height());
  cairo_set_source_surface(cr, surface, -double(origin_x) / scale, -double(origin_y) / scale);
  cairo_rectangle(cr, clip.x, clip.y, clip.width, clip.height);
  cairo_fill(cr);
}

// A button released at `at` (physical pixels): the right button cancels the picker; the left one
// ends a press, which may finish the pick. `Overlay` has the client, invalidate(), cancel() and close().
template <class Overlay>
void release_button(Overlay& o, guint button, Point at) {
  if (button == 3) {
    o.cancel();
  } else if (button == 1) {
    bool finished = false;
    o.invalidate(o.client->left_released(at, finished));
    if (finished) o.close();
  }
}

}  // namespace host
