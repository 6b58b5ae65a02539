#pragma once
// The session bus, for the host's parts that talk on it (tray item, portal, file manager).
#include <gio/gio.h>

#include "util/result.h"

namespace host::linux_host {

// A private connection to the session bus this process already has: its address in the
// environment, or the user's bus socket in $XDG_RUNTIME_DIR. Never starts a bus of its own, which
// would have nobody on it. nullptr when there is no bus; an error when it cannot be reached.
util::Result<GDBusConnection*> running_session_bus();

}  // namespace host::linux_host
