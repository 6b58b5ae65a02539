/*
 * Turns X errors on one display into a stored code between constructor and destructor, holding a
 * process-wide lock for that whole span; sync() waits for the server and returns the code.
 */
#include "host/linux/x11_trap.h"

#include <mutex>

namespace host::linux_x11 {

namespace {

// One trap at a time in the process: the error handler is process-wide.
std::recursive_mutex trap_mutex;
Display* trapped = nullptr;
int first_error = 0;
XErrorHandler previous = nullptr;

int on_error(Display* display, XErrorEvent* event) {
  if (display == trapped) {
    if (first_error == 0) first_error = event->error_code;
    return 0;
  }
  return previous ? previous(display, event) : 0;
}

}  // namespace

ErrorTrap::ErrorTrap(Display* display) : m_display(display) {
  trap_mutex.lock();
  // Errors of earlier requests must arrive before the handler changes, or they would be counted as
  // this trap's own.
  XSync(display, False);
  trapped = display;
  first_error = 0;
  previous = XSetErrorHandler(on_error);
}

ErrorTrap::~ErrorTrap() {
  XSync(m_display, False);
  XSetErrorHandler(previous);
  trapped = nullptr;
  trap_mutex.unlock();
}

int ErrorTrap::sync() {
  XSync(m_display, False);
  return first_error;
}

}  // namespace host::linux_x11
