#pragma once
// Pieces of the agent server that its files share: text checks and JSON member look-ups.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/mcp/mcp.h"
#include "library/store.h"

namespace library::mcp {


// Empty, or only Unicode white space. The text must be UTF-8.
bool is_blank(std::string_view text);

// The deepest nesting of arrays and objects in a JSON text, counting brackets outside strings.
// Exact for valid JSON; for invalid JSON the parser refuses the text anyway.
int nesting_depth(std::string_view json);

// Where a request's "id" value is written in the line: its first byte and length.
struct Span {
  std::size_t at = 0;
  std::size_t length = 0;
};
// The "id" of each request in a JSON text, as written: one entry for an object, one per element
// for an array (none for an element that is not an object or has no "id"; the last of repeated
// ones counts, as in the parser). Empty when the text is no object or array, as far as a scan can
// tell; a number is given only when it follows JSON's grammar. `every` gets the spans of all "id"
// members of the requests, repeated ones too, in the text's order. The depth must be below MAX_DEPTH.
std::vector<std::optional<Span>> id_spans(std::string_view json, std::vector<Span>* every = nullptr);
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
