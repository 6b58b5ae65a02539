#pragma once
// libcurl's process-wide set-up, shared by every part that makes transfers: it must run once,
// before the first handle, and never again.

namespace util::curl {

// Runs the set-up the first time (thread-safe); whether it succeeded.
bool ready();

}  // namespace util::curl
