// The compositor's outputs as they are now. GDK keeps the geometry it was told first and may not
// follow a later change of an output; a registry of our own on GDK's connection is sent every
// output's state afresh: its place and size in the layout (xdg-output), its mode in its own
// pixels and its scale (wl_output).
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#include <wayland-client.h>

#include "xdg-output-unstable-v1-client-protocol.h"
#endif

#include <algorithm>
#include <cstring>
#include <memory>

#include "host/linux/backends.h"

namespace host {

#ifdef GDK_WINDOWING_WAYLAND
namespace {

// What the listeners gather about one output. They get its address as user data, so it must not
// move while its proxies live.
struct Output {
  std::uint32_t name = 0;
  std::uint32_t version = 1;
  wl_output* output = nullptr;
  zxdg_output_v1* xdg = nullptr;
  int mode_width = 0, mode_height = 0;
  int transform = WL_OUTPUT_TRANSFORM_NORMAL;
  int scale = 1;
  int x = 0, y = 0, width = 0, height = 0;  // in the layout
  // Set once a position event has come; an output without one is left out of the result.
  bool placed = false;
};

struct Registry {
  // Held by pointer, so the addresses given to the listeners survive the vector's growth.
  std::vector<std::unique_ptr<Output>> outputs;
  zxdg_output_manager_v1* manager = nullptr;
};

void on_geometry(void* data, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*, const char*,
                 int32_t transform) {
  static_cast<Output*>(data)->transform = transform;
}

void on_mode(void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t) {
  // A compositor may also list modes that are not in use; their sizes must not overwrite the
  // current one's.
  if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
  auto* o = static_cast<Output*>(data);
  o->mode_width = width;
  o->mode_height = height;
}

void on_done(void*, wl_output*) {}

void on_scale(void* data, wl_output*, int32_t factor) { static_cast<Output*>(data)->scale = factor > 0 ? factor : 1; }

// The two null entries are the name and description events of version 4, which cannot come since
// the bind stops at version 3.
const wl_output_listener output_listener = {on_geometry, on_mode, on_done, on_scale, nullptr, nullptr};

void on_position(void* data, zxdg_output_v1*, int32_t x, int32_t y) {
  auto* o = static_cast<Output*>(data);
  o->x = x;
  o->y = y;
  o->placed = true;
}

void on_size(void* data, zxdg_output_v1*, int32_t width, int32_t height) {
  auto* o = static_cast<Output*>(data);
  o->width = width;
  o->height = height;
}

void on_xdg_done(void*, zxdg_output_v1*) {}
void on_name(void*, zxdg_output_v1*, const char*) {}
void on_description(void*, zxdg_output_v1*, const char*) {}

const zxdg_output_v1_listener xdg_listener = {on_position, on_size, on_xdg_done, on_name, on_description};

// Globals come in no set order, so the manager may follow the outputs; their xdg outputs are
// therefore requested only after the whole list is in.
void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  auto* r = static_cast<Registry*>(data);
  if (std::strcmp(interface, wl_output_interface.name) == 0) {
    auto o = std::make_unique<Output>();
    o->name = name;
    // Version 2 has the scale, 3 the release.
    o->version = std::min(version, 3u);
    o->output = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, o->version));
    wl_output_add_listener(o->output, &output_listener, o.get());
    r->outputs.push_back(std::move(o));
  } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0) {
    r->manager = static_cast<zxdg_output_manager_v1*>(
        wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, std::min(version, 2u)));
  }
}

void on_global_remove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener registry_listener = {on_global, on_global_remove};

}  // namespace

// Asks the compositor afresh on each call and blocks for up to two round trips. Gives nullopt when
// the display is not Wayland, a round trip fails or there is no xdg-output manager; the list can
// also be empty.
std::optional<std::vector<LogicalMonitor>> wayland_monitors() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_WAYLAND_DISPLAY(display)) return std::nullopt;
  wl_display* wl = gdk_wayland_display_get_wl_display(display);
  wl_event_queue* queue = wl_display_create_queue(wl);
  // The registry is made on GDK's connection, then moved to our queue: its events wait there.
  auto* wrapped = static_cast<wl_display*>(wl_proxy_create_wrapper(wl));
  // A new proxy inherits its parent's queue, so setting it on the wrapper first leaves no moment
  // in which GDK's own dispatch could take the registry's events before the listener is set.
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapped), queue);
  wl_registry* registry = wl_display_get_registry(wrapped);
  wl_proxy_wrapper_destroy(wrapped);
  Registry r;
  wl_registry_add_listener(registry, &registry_listener, &r);
  // The first round trip delivers the globals, and on_global binds them while it is dispatched.
  bool ok = wl_display_roundtrip_queue(wl, queue) >= 0;
  if (ok && r.manager) {
    for (auto& o : r.outputs) {
      o->xdg = zxdg_output_manager_v1_get_xdg_output(r.manager, o->output);
      zxdg_output_v1_add_listener(o->xdg, &xdg_listener, o.get());
    }
  }
  // The second one brings the answers to those binds and to the xdg-output requests: mode,
  // transform, scale, position and size.
  ok = ok && wl_display_roundtrip_queue(wl, queue) >= 0;
  std::optional<std::vector<LogicalMonitor>> out;
  if (ok && r.manager) {
    out.emplace();
    for (auto& o : r.outputs) {
      if (!o->placed || o->width <= 0 || o->height <= 0) continue;
      // The mode is given before rotation, so a quarter turn swaps its sides: 1920x1080 turned by
      // 90 degrees is reported as 1080x1920.
      bool turned = o->transform == WL_OUTPUT_TRANSFORM_90 || o->transform == WL_OUTPUT_TRANSFORM_270 ||
                    o->transform == WL_OUTPUT_TRANSFORM_FLIPPED_90 || o->transform == WL_OUTPUT_TRANSFORM_FLIPPED_270;
      // The rectangle is given by its edges: x 1920 and width 1280 make left 1920 and right 3200.
      LogicalMonitor m{{o->x, o->y, o->x + o->width, o->y + o->height}, o->scale,
                       turned ? o->mode_height : o->mode_width, turned ? o->mode_width : o->mode_height};
      out->push_back(m);
    }
  }
  // Reached after a failed round trip too. The proxies go before the queue they are attached to.
  for (auto& o : r.outputs) {
    if (o->xdg) zxdg_output_v1_destroy(o->xdg);
    // The release request exists only from version 3; for an older output just the client's proxy
    // is destroyed.
    if (o->version >= 3)
      wl_output_release(o->output);
    else
      wl_output_destroy(o->output);
  }
  if (r.manager) zxdg_output_manager_v1_destroy(r.manager);
  wl_registry_destroy(registry);
  wl_event_queue_destroy(queue);
  return out;
}
#else
std::optional<std::vector<LogicalMonitor>> wayland_monitors() { return std::nullopt; }
#endif

}  // namespace host
