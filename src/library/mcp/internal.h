#pragma once
// Pieces of the agent server that its files share: text checks and JSON member look-ups.
#include <string>
#include <string_view>

#include "library/mcp/mcp.h"
#include "library/store.h"

namespace library::mcp {


// Empty, or only Unicode white space. The text must be UTF-8.
bool is_blank(std::string_view text);

// The deepest nesting of arrays and objects in a JSON text, counting brackets outside strings.
// Exact for valid JSON; for invalid JSON the parser refuses the text anyway.
int nesting_depth(std::string_view json);

// The compact text of value.dump(-1, ' ', false, replace), appended to out. Strings that need no
// escape (a picture's Base64) are copied as they are instead of byte by byte.
void append_compact(std::string& out, const util::Json& value);

// object[key] when object is an object holding it.
inline const util::Json* member(const util::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// object[key], or null when it is absent.
inline util::Json copied(const util::Json& object, std::string_view key) {
  const util::Json* value = member(object, key);
  return value ? *value : util::Json();
}

// object[key] when it is text, else the fallback.
inline std::string text_member(const util::Json& object, std::string_view key, std::string_view fallback = {}) {
  const util::Json* value = member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

}  // namespace library::mcp
