// Text checks of the agent server's line loop.
#include "library/mcp/internal.h"
#include "library/unicode.h"

namespace library::mcp {

bool is_blank(std::string_view text) { return unicode::trim(text).empty(); }

int nesting_depth(std::string_view json) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

namespace {

// Printable ASCII without a quote or a backslash: the same text inside the quotes.
bool plain(std::string_view text) {
  unsigned char bad = 0;
  for (unsigned char c : text) bad |= static_cast<unsigned char>((c < 0x20) | (c >= 0x80) | (c == '"') | (c == '\\'));
  return bad == 0;
}

void append_string(std::string& out, const std::string& text) {
  if (plain(text)) {
    out.push_back('"');
    out += text;
    out.push_back('"');
  } else {
    out += util::Json(text).dump(-1, ' ', false, util::Json::error_handler_t::replace);
  }
}

}  // namespace

void append_compact(std::string& out, const util::Json& value) {
  switch (value.type()) {
    case util::Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, key);
        out.push_back(':');
        append_compact(out, item);
      }
      out.push_back('}');
      return;
    }
    case util::Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        append_compact(out, item);
      }
      out.push_back(']');
      return;
    }
    case util::Json::value_t::string:
      append_string(out, value.get_ref<const std::string&>());
      return;
    default:
      out += value.dump(-1, ' ', false, util::Json::error_handler_t::replace);
  }
}

}  // namespace library::mcp
