#pragma once
// Catches the X errors of one display connection's requests instead of letting Xlib's default
// handler end the process. Errors of other connections (GTK's) go to the handler they had.
#include <X11/Xlib.h>

namespace host::linux_x11 {

class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Waits for the server to handle every request so far; the first error code seen, or 0.
  int sync();

 private:
  Display* m_display;
};

}  // namespace host::linux_x11
