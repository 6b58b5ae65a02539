#include "util/curl_global.h"

#include <curl/curl.h>

namespace util::curl {

bool ready() {
  // A static local's initializer runs once; later calls reuse its result.
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

}  // namespace util::curl
