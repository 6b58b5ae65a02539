#pragma once
// JSON is nlohmann::json: objects are ordered by key, so records are written with sorted keys.
#include <nlohmann/json.hpp>

namespace util {
using Json = nlohmann::json;
}
