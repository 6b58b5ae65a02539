// Text checks of the agent server's line loop.
#include "library/mcp/internal.h"
#include "library/unicode.h"

namespace library::mcp {

bool is_blank(std::string_view text) { return unicode::trim(text).empty(); }

// One pass without recursion, so it can run on a line of any depth before the recursive scan and
// writer do. {"a":[1]} goes 1, 2, 1, 0 and gives 2; ["[["] gives 1.
int nesting_depth(std::string_view json) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the string. After a backslash
        // in last place the index passes the end and the loop stops.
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
  // Gathers the verdict over all bytes instead of leaving early, which keeps the loop free of
  // branches on long text. DEL (0x7F) passes, as JSON needs no escape for it.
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
    // Bytes that are not valid UTF-8 become the replacement character; the default error handler
    // would throw.
    out += util::Json(text).dump(-1, ' ', false, util::Json::error_handler_t::replace);
  }
}

}  // namespace

// Recurses once per level and appends to one string, so nested parts are not built separately and
// copied again.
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

namespace library::mcp {

namespace {

// A scan over text that the parser reads next; it only has to find where values start and end.
class Scan {
 public:
  Scan(std::string_view text, std::vector<Span>* every) : m_text(text), m_every(every) {}

  void blanks() {
    while (m_at < m_text.size() && (m_text[m_at] == ' ' || m_text[m_at] == '\t' || m_text[m_at] == '\n' ||
                                    m_text[m_at] == '\r'))
      ++m_at;
  }
  bool at(char c) const { return m_at < m_text.size() && m_text[m_at] == c; }
  // Moves only on a match, so a caller can try one character after another, as number() does with
  // 'e' and 'E'.
  bool take(char c) {
    if (!at(c)) return false;
    ++m_at;
    return true;
  }
  std::size_t where() const { return m_at; }

  // A string with its quotes; its decoded text in `decoded` when asked for.
  bool string(std::string* decoded = nullptr) {
    const std::size_t start = m_at;
    if (!take('"')) return false;
    while (m_at < m_text.size() && m_text[m_at] != '"') m_at += m_text[m_at] == '\\' ? 2 : 1;
    // A backslash as the last byte has moved the position beyond the end; at() is then false and
    // the string counts as unfinished.
    if (!take('"')) return false;
    if (decoded) {
      util::Json key = util::Json::parse(m_text.substr(start, m_at - start), nullptr, false);
      if (!key.is_string()) return false;
      *decoded = key.get<std::string>();
    }
    return true;
  }

  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  bool number() {
    auto digits = [&] {
      const std::size_t from = m_at;
      while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9') ++m_at;
      return m_at > from;
    };
    take('-');
    if (take('0')) {
      // A digit after a leading zero is refused: 01 is no JSON number, while 0.5 and 0e3 read on.
      if (at('0') || (m_at < m_text.size() && m_text[m_at] >= '1' && m_text[m_at] <= '9')) return false;
    } else if (!digits()) {
      return false;
    }
    if (take('.') && !digits()) return false;
    if (take('e') || take('E')) {
      // Takes one sign at most; in 1e+-3 the '-' is left over and digits() fails.
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return true;
  }

  // Checks the prefix only: "truex" passes here and fails in the caller, which expects a comma or
  // a closing bracket next.
  bool word(std::string_view w) {
    if (m_text.substr(m_at, w.size()) != w) return false;
    m_at += w.size();
    return true;
  }

  bool value() {
    blanks();
    if (at('"')) return string();
    // Nested objects get no span to fill, so an "id" inside "params" is not mistaken for the
    // request's own.
    if (at('{')) return object(nullptr);
    if (at('[')) return array(nullptr);
    if (at('t')) return word("true");
    if (at('f')) return word("false");
    if (at('n')) return word("null");
    return number();
  }

  // An object; the span of its last "id" member in `id` when asked for.
  bool object(std::optional<Span>* id) {
    if (!take('{')) return false;
    blanks();
    if (take('}')) return true;
    do {
      blanks();
      std::string key;
      if (!string(id ? &key : nullptr)) return false;
      blanks();
      if (!take(':')) return false;
      blanks();
      // Taken after the blanks, so the span covers the value alone: {"id": 7} gives at = 7 and
      // length = 1.
      const std::size_t start = m_at;
      if (!value()) return false;
      if (id && key == "id") {
        *id = Span{start, m_at - start};
        // Repeated ids are all noted, because answer_line must replace each numeric one before
        // parsing: a single one beyond a double's range would make the parser refuse the line.
        if (m_every) m_every->push_back(**id);
      }
      blanks();
    } while (take(','));
    return take('}');
  }

  // An array; each element's id span in `ids` when asked for.
  bool array(std::vector<std::optional<Span>>* ids) {
    if (!take('[')) return false;
    blanks();
    if (take(']')) return true;
    do {
      blanks();
      std::optional<Span> id;
      if (ids && at('{')) {
        if (!object(&id)) return false;
      } else if (!value()) {
        return false;
      }
      // Pushed for elements without an id too, so that index i here is element i of the parsed
      // array: [1,{"id":5}] gives none, then a span.
      if (ids) ids->push_back(id);
      blanks();
    } while (take(','));
    return take(']');
  }

 private:
  std::string_view m_text;
  std::vector<Span>* m_every;
  std::size_t m_at = 0;
};

}  // namespace

std::vector<std::optional<Span>> id_spans(std::string_view json, std::vector<Span>* every) {
  Scan scan(json, every);
  scan.blanks();
  std::vector<std::optional<Span>> ids;
  bool read = false;
  if (scan.at('{')) {
    ids.emplace_back();
    read = scan.object(&ids.front());
  } else if (scan.at('[')) {
    read = scan.array(&ids);
  }
  scan.blanks();
  // Text left over after the value counts as a failure. Spans gathered before a failure are
  // dropped as well, so the caller never edits a line on the strength of half a scan.
  if (!read || scan.where() != json.size()) {
    if (every) every->clear();
    return {};
  }
  return ids;
}

}  // namespace library::mcp
