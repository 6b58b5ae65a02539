// The parts of the host boundary that every platform shares.
#include "host/host.h"

#include <cstdio>
#include <cstdlib>

namespace host {

void Host::abort_unmanaged(std::string_view type_name) {
  std::fprintf(stderr, "state not managed for the type %.*s\n", static_cast<int>(type_name.size()), type_name.data());
  std::abort();
}

void bring_forward(Window& window) {
  window.unminimize();
  window.show();
  window.set_focus();
}

Window* bring_forward(Host& host, std::string_view label) {
  Window* w = host.window(label);
  if (w) bring_forward(*w);
  return w;
}

}  // namespace host
