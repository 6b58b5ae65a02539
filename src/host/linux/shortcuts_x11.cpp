// Global shortcuts on X11: passive key grabs on the root window over a display connection of the
// service's own, read on a thread of its own.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/linux/x11_trap.h"
#include "host/linux/x11_backends.h"
#include "host/shortcuts.h"

namespace host {

namespace {

// NoSymbol means the key has no X name, or a name that Xlib does not know.
KeySym keysym_of(const std::string& code) {
  auto name = keysym_name(code);
  return name ? XStringToKeysym(name->c_str()) : NoSymbol;
}

// Translates the modifier bits into X's masks, with Alt as Mod1 and Super as Mod4. Control with
// Shift gives 4 | 1 = 5.
unsigned mask_of(std::uint8_t modifiers) {
  unsigned m = 0;
  if (modifiers & modifier_alt) m |= Mod1Mask;
  if (modifiers & modifier_control) m |= ControlMask;
  if (modifiers & modifier_shift) m |= ShiftMask;
  if (modifiers & modifier_super) m |= Mod4Mask;
  return m;
}

// The modifier bit that NumLock sets on this keyboard (usually Mod2).
unsigned num_lock_mask(Display* d) {
  unsigned mask = 0;
  KeyCode num = XKeysymToKeycode(d, XK_Num_Lock);
  XModifierKeymap* map = XGetModifierMapping(d);
  if (!map) return Mod2Mask;
  // The map has eight rows, one for each modifier bit, with max_keypermod key codes in each.
  // NumLock found in row 4 gives 1 << 4, which is Mod2Mask. Unused slots hold 0, so a keyboard
  // without NumLock (num is 0) must not be compared with them.
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < map->max_keypermod; ++j)
      if (num && map->modifiermap[i * map->max_keypermod + j] == num) mask = 1u << i;
  XFreeModifiermap(map);
  return mask ? mask : Mod2Mask;
}

// The display is shared by the reader thread and the callers of the public methods; after
// construction m_mutex guards the Xlib calls on it until the destructor has joined the thread.
class X11Shortcuts : public Shortcuts {
 public:
  X11Shortcuts() {
    m_display = XOpenDisplay(nullptr);
    if (!m_display) return;
    m_root = DefaultRootWindow(m_display);
    // X matches a grab's modifiers exactly, so a key is grabbed four times: plain, with CapsLock,
    // with NumLock and with both. With fewer, the shortcut would be dead while one of those locks
    // is on.
    m_lock_masks = {0u, unsigned(LockMask), num_lock_mask(m_display), unsigned(LockMask) | num_lock_mask(m_display)};
    // Without detectable auto-repeat a held key would report releases between its repeats.
    XkbSetDetectableAutoRepeat(m_display, True, nullptr);
    XSelectInput(m_display, m_root, KeyPressMask | KeyReleaseMask);
    XFlush(m_display);
    // Without the pipe the reader still works, but notices a stop or a wake only when its poll
    // times out.
    if (pipe(m_wake) != 0) m_wake[0] = m_wake[1] = -1;
    // Started last, when the fields it reads are set.
    m_thread = std::thread([this] { read_events(); });
  }

  ~X11Shortcuts() override {
    if (!m_display) return;
    // The flag is set before the wake byte, so the woken reader sees it. The display is closed
    // only after the join because the reader uses it until then; the server drops the grabs with
    // the connection.
    m_stop = true;
    if (m_wake[1] >= 0) (void)!write(m_wake[1], "x", 1);
    if (m_thread.joinable()) m_thread.join();
    XCloseDisplay(m_display);
    for (int fd : m_wake)
      if (fd >= 0) close(fd);
  }

  void set_handler(ShortcutHandler handler) override {
    std::lock_guard lock(m_mutex);
    m_handler = std::move(handler);
  }

  util::Result<void> register_shortcut(const Accelerator& a) override {
    if (!m_display) return util::fail("no X display");
    KeySym sym = keysym_of(a.key);
    std::lock_guard lock(m_mutex);
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(m_display, sym);
    if (!code) return util::fail("the key " + a.key + " is not on this keyboard");
    unsigned mods = mask_of(a.modifiers);
    int error = 0;
    {
      linux_x11::ErrorTrap trap(m_display);
      for (unsigned extra : m_lock_masks) XGrabKey(m_display, code, mods | extra, m_root, True, GrabModeAsync, GrabModeAsync);
      // Grab requests get no reply of their own. The sync waits until the server has handled them,
      // so that a refusal is known here.
      error = trap.sync();
      // One refused combination is enough to fail, so the ones that were granted are given back;
      // otherwise the key would work or not depending on CapsLock.
      if (error)
        for (unsigned extra : m_lock_masks) XUngrabKey(m_display, code, mods | extra, m_root);
    }
    if (error == BadAccess) return util::fail("the key is grabbed by another client");
    if (error) return util::fail("the key cannot be grabbed (X error " + std::to_string(error) + ")");
    m_grabs.push_back({code, mods, a});
    wake();
    return {};
  }

  util::Result<void> unregister_all() override {
    if (!m_display) return util::fail("no X display");
    std::lock_guard lock(m_mutex);
    linux_x11::ErrorTrap trap(m_display);
    for (const Grab& g : m_grabs)
      for (unsigned extra : m_lock_masks) XUngrabKey(m_display, g.code, g.mods | extra, m_root);
    // The list is emptied even when the server reports an error, so that no further press reaches
    // the handler.
    m_grabs.clear();
    wake();
    if (int error = trap.sync()) return util::fail("the keys cannot be released (X error " + std::to_string(error) + ")");
    return {};
  }

 private:
  struct Grab {
    KeyCode code;
    unsigned mods;
    Accelerator accelerator;
  };

  // The sync of a request may have read key events into Xlib's queue; the reader must look.
  void wake() {
    if (m_wake[1] >= 0) (void)!write(m_wake[1], "x", 1);
  }

  void read_events() {
    pollfd fds[2] = {{ConnectionNumber(m_display), POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    while (!m_stop) {
      std::vector<std::pair<Accelerator, KeyState>> hits;
      ShortcutHandler handler;
      {
        std::lock_guard lock(m_mutex);
        // The queue is emptied before each poll, since events already read into Xlib's queue do
        // not make the socket readable again.
        while (XPending(m_display)) {
          XEvent e;
          XNextEvent(m_display, &e);
          if (e.type != KeyPress && e.type != KeyRelease) continue;
          // Lock bits and mouse buttons are cut away before the comparison. Control, Shift and
          // NumLock arrive as 4 | 1 | 16 = 21 and become 5, the value stored in the grab.
          unsigned state = e.xkey.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
          for (const Grab& g : m_grabs)
            if (g.code == e.xkey.keycode && g.mods == state)
              hits.emplace_back(g.accelerator, e.type == KeyPress ? KeyState::pressed : KeyState::released);
        }
        handler = m_handler;
      }
      // Called after the lock is released, so a handler may register or unregister shortcuts
      // itself.
      if (handler)
        for (const auto& [a, s] : hits) handler(a, s);
      if (poll(fds, m_wake[0] >= 0 ? 2 : 1, 1000) > 0 && (fds[1].revents & POLLIN)) {
        // One read takes up to 64 wake bytes, so several wakes cost a single pass.
        char buf[64];
        (void)!read(m_wake[0], buf, sizeof buf);
      }
    }
  }

  Display* m_display = nullptr;
  Window m_root = 0;
  std::vector<unsigned> m_lock_masks;
  std::mutex m_mutex;
  ShortcutHandler m_handler;
  std::vector<Grab> m_grabs;
  int m_wake[2] = {-1, -1};
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

}  // namespace

std::shared_ptr<Shortcuts> make_x11_shortcuts() { return std::make_shared<X11Shortcuts>(); }

}  // namespace host
