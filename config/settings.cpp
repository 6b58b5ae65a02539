/*
 * Returns three build-time macros as string views, and stops the compilation with an error when
 * the build leaves one of them undefined.
 */
#include "config/settings.h"

#if !defined(SORVI_WEB_ORIGIN) || !defined(SORVI_IDENTIFIER) || !defined(SORVI_UPDATER_PUBKEY)
#error "the build passes SORVI_WEB_ORIGIN, SORVI_IDENTIFIER and SORVI_UPDATER_PUBKEY"
#endif

namespace config::settings {

std::string_view web_origin() { return SORVI_WEB_ORIGIN; }
std::string_view identifier() { return SORVI_IDENTIFIER; }
std::string_view updater_pubkey() { return SORVI_UPDATER_PUBKEY; }

}  // namespace config::settings
