#pragma once
// JSON is nlohmann::json: objects are ordered by key, so records are written with sorted keys.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace util {
using Json = nlohmann::json;

// JSON text with each lone UTF-16 surrogate escape ("\uD83D" without its other half, which a
// script's JSON writes for half of a pair and the parser refuses) turned into "\uFFFD"; pairs and
// every other byte stay as they are.
std::string without_lone_surrogates(std::string_view json_text);
}
