/*
 * Compiles URL patterns and window-label patterns into small structures and matches values against
 * them. UrlPattern::compile cuts its source from left to right into scheme, host, port, path,
 * query and fragment, and compile_component turns each piece into a PatternComponent; a URL
 * matches when all components do. Reserved pattern characters that stand unescaped where this
 * subset gives them no meaning fail the compile instead of being taken literally. LabelPattern
 * works on its own: its source becomes a list of tokens, which matching walks with backtracking to
 * the latest star.
 */
#include "config/url_pattern.h"
#include "util/text.h"

#include <algorithm>

namespace config {
namespace {

using util::fail;

using util::text::lower;

// Characters with a meaning in pattern syntax that this subset does not support.
bool is_unsupported_syntax(char c) { return c == '*' || c == '(' || c == ')' || c == '{' || c == '}' || c == '+' || c == '?' || c == ':'; }

util::Result<std::string> unescape_literal(std::string_view text, std::string_view component, bool colon_ok) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      if (++i == text.size()) return fail("URL pattern: " + std::string(component) + " ends in \"\\\"");
      out += text[i];
    } else if (is_unsupported_syntax(c) && !(c == ':' && colon_ok)) {
      return fail("URL pattern: unsupported syntax in " + std::string(component) + " \"" + std::string(text) + "\"");
    } else {
      out += c;
    }
  }
  return out;
}

struct ComponentRules {
  std::string_view name;
  bool lowercase = false;    // hostname and protocol compare in lower case
  bool allow_prefix = false; // pathname "/prefix*"
  bool colon_ok = false;     // hostname literals such as "[::1]"
};

// Tries the forms in order: lone star, group, prefix, literal. A group has to span the whole
// component; "a(b|c)" falls through to the literal form and fails there on the "(".
util::Result<PatternComponent> compile_component(std::string_view text, const ComponentRules& rules) {
  PatternComponent out;
  if (text == "*") return out;
  auto fold = [&](std::string s) { return rules.lowercase ? lower(s) : s; };
  if (text.size() >= 2 && text.front() == '(' && text.back() == ')') {
    out.kind = PatternComponent::Kind::one_of;
    std::string_view inner = text.substr(1, text.size() - 2);
    std::size_t start = 0;
    // The loop runs one step past the last character so that the final alternative is cut like the
    // others: the inner text "a|b" is cut at i = 1 and again at i = 3. Escaped characters are
    // stepped over, so "\|" does not split.
    for (std::size_t i = 0; i <= inner.size(); ++i) {
      if (i < inner.size() && inner[i] == '\\') {
        ++i;
        continue;
      }
      if (i == inner.size() || inner[i] == '|') {
        auto alt = unescape_literal(inner.substr(start, i - start), rules.name, rules.colon_ok);
        if (!alt) return fail(alt.error());
        if (alt->empty()) return fail("URL pattern: empty alternative in " + std::string(rules.name));
        out.texts.push_back(fold(std::move(*alt)));
        start = i + 1;
      }
    }
    return out;
  }
  // A star after "\" is no wildcard and is left to the literal form below. The prefix is plain
  // text, not a path segment: "/docs*" matches "/docs", "/docs/a" and "/docs2".
  if (rules.allow_prefix && !text.empty() && text.back() == '*' &&
      (text.size() < 2 || text[text.size() - 2] != '\\')) {
    auto prefix = unescape_literal(text.substr(0, text.size() - 1), rules.name, rules.colon_ok);
    if (!prefix) return fail(prefix.error());
    out.kind = PatternComponent::Kind::prefix;
    out.texts.push_back(fold(std::move(*prefix)));
    return out;
  }
  auto literal = unescape_literal(text, rules.name, rules.colon_ok);
  if (!literal) return fail(literal.error());
  out.kind = PatternComponent::Kind::exact;
  out.texts.push_back(fold(std::move(*literal)));
  return out;
}

PatternComponent exact(std::string text) {
  PatternComponent c;
  c.kind = PatternComponent::Kind::exact;
  c.texts.push_back(std::move(text));
  return c;
}

// Index of the first character at or after `from` that is one of `stops` and not escaped or
// inside a "( )" group.
std::size_t find_stop(std::string_view s, std::size_t from, std::string_view stops) {
  // The depth keeps a group in one piece: in "(localhost|\[::1\]):*" the colons of the address are
  // passed over and the one after ")" is found. Without a stop the result is the text's size, so
  // callers can slice up to it without a special case.
  int depth = 0;
  for (std::size_t i = from; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '(') ++depth;
    else if (c == ')' && depth > 0) --depth;
    else if (depth == 0 && stops.find(c) != std::string_view::npos) return i;
  }
  return s.size();
}

}  // namespace

bool PatternComponent::matches(std::string_view value) const {
  switch (kind) {
    case Kind::any: return true;
    // front() relies on the compile step having stored one text for the exact and prefix kinds.
    case Kind::exact: return value == texts.front();
    case Kind::one_of: return std::find(texts.begin(), texts.end(), value) != texts.end();
    // substr clips at the end of the value, so a value shorter than the prefix compares unequal.
    case Kind::prefix: return value.substr(0, texts.front().size()) == texts.front();
  }
  return false;
}

util::Result<UrlPattern> UrlPattern::compile(std::string_view source) {
  const std::string src(source);
  auto bad = [&](std::string_view why) { return fail("URL pattern \"" + src + "\": " + std::string(why)); };

  auto sep = source.find("://");
  if (sep == std::string_view::npos || sep == 0) return bad("expected scheme://host");
  std::string_view scheme_text = source.substr(0, sep);
  std::size_t pos = sep + 3;

  std::size_t host_end;
  // A bracketed IPv6 address contains colons itself, so it ends at its "]" and not at the first
  // stop character.
  if (pos < source.size() && source[pos] == '[') {
    host_end = source.find(']', pos);
    if (host_end == std::string_view::npos) return bad("unterminated \"[\" in hostname");
    ++host_end;
  } else {
    host_end = find_stop(source, pos, ":/?#@");
  }
  if (host_end < source.size() && source[host_end] == '@') return bad("credentials are not supported");
  std::string_view host_text = source.substr(pos, host_end - pos);
  if (host_text.empty()) return bad("empty hostname");
  pos = host_end;

  std::optional<std::string_view> port_text;
  if (pos < source.size() && source[pos] == ':') {
    auto end = find_stop(source, pos + 1, "/?#");
    port_text = source.substr(pos + 1, end - pos - 1);
    pos = end;
  }
  std::string_view path_text, search_text, hash_text;
  if (pos < source.size() && source[pos] == '/') {
    auto end = find_stop(source, pos, "?#");
    path_text = source.substr(pos, end - pos);
    pos = end;
  }
  if (pos < source.size() && source[pos] == '?') {
    auto end = find_stop(source, pos + 1, "#");
    search_text = source.substr(pos + 1, end - pos - 1);
    pos = end;
  }
  if (pos < source.size() && source[pos] == '#') {
    hash_text = source.substr(pos + 1);
    pos = source.size();
  }
  // Only a bracketed host can leave text over, as in "[::1]x"; any other host ends at a stop
  // character that one of the steps above consumes, or at the end of the source.
  if (pos != source.size()) return bad("unexpected text after the host");

  // The username and password components are never assigned and keep the kind any, so a URL with
  // credentials can match too.
  UrlPattern p;
  // The values after the name fill ComponentRules in order: lowercase, allow_prefix, colon_ok.
  auto protocol = compile_component(scheme_text, {"protocol", true, false, false});
  if (!protocol) return fail(protocol.error());
  p.m_protocol = std::move(*protocol);

  auto hostname = compile_component(host_text, {"hostname", true, false, true});
  if (!hostname) return fail(hostname.error());
  p.m_hostname = std::move(*hostname);

  if (!port_text) {
    p.m_port = exact("");  // the scheme's default port only
  } else {
    auto port = compile_component(*port_text, {"port", false, false, false});
    if (!port) return fail(port.error());
    // A port of "*" has no texts, so the loop leaves it alone and it matches every port.
    for (auto& t : port->texts) {
      // The digit and length tests come before std::stoul, which therefore neither throws nor
      // overflows: it sees 99999 at most.
      if (t.empty() || t.size() > 5 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
          std::stoul(t) > 65535)
        return bad("invalid port");
      // Drops leading zeros, so that "08080" is compared as "8080".
      t = std::to_string(std::stoul(t));
      // A URL's port is empty when it is the scheme's default.
      if (p.m_protocol.kind == PatternComponent::Kind::exact) {
        // With the scheme "https" a written port "443" is cleared to "", the same text that a
        // pattern without a port gets.
        auto def = util::url::default_port(p.m_protocol.texts.front());
        if (def && t == std::to_string(*def)) t.clear();
      }
    }
    p.m_port = std::move(*port);
  }

  // A path left out, empty or "/" and a query or fragment left out or empty match anything.
  if (!(path_text.empty() || path_text == "/")) {
    auto pathname = compile_component(path_text, {"pathname", false, true, false});
    if (!pathname) return fail(pathname.error());
    p.m_pathname = std::move(*pathname);
  }
  if (!search_text.empty()) {
    auto search = compile_component(search_text, {"search", false, true, false});
    if (!search) return fail(search.error());
    p.m_search = std::move(*search);
  }
  if (!hash_text.empty()) {
    auto hash = compile_component(hash_text, {"hash", false, true, false});
    if (!hash) return fail(hash.error());
    p.m_hash = std::move(*hash);
  }
  return p;
}

bool UrlPattern::matches(const util::url::Url& url) const {
  // A missing query or fragment is compared as empty text, so it cannot be told from one that is
  // present but empty.
  return m_protocol.matches(url.scheme) && m_username.matches(url.username) &&
         m_password.matches(url.password) && m_hostname.matches(url.hostname()) &&
         m_port.matches(url.port_text()) && m_pathname.matches(url.pathname()) &&
         m_search.matches(url.query.value_or("")) && m_hash.matches(url.fragment.value_or(""));
}

util::Result<LabelPattern> LabelPattern::compile(std::string_view source) {
  LabelPattern p;
  p.m_source = std::string(source);
  for (std::size_t i = 0; i < source.size(); ++i) {
    char c = source[i];
    Token t;
    if (c == '*') {
      t.kind = Token::Kind::any_run;
      // Runs of "*" mean the same as one.
      if (!p.m_tokens.empty() && p.m_tokens.back().kind == Token::Kind::any_run) continue;
    } else if (c == '?') {
      t.kind = Token::Kind::any_one;
    } else if (c == '\\') {
      if (i + 1 == source.size()) return fail("window pattern \"" + p.m_source + "\" ends in \"\\\"");
      // The token's kind is literal by default, so an escaped "*", "?" or "[" matches only itself.
      t.ch = source[++i];
    } else if (c == '[') {
      std::size_t j = i + 1;
      Token set;
      set.kind = Token::Kind::set;
      if (j < source.size() && (source[j] == '!' || source[j] == '^')) {
        set.negated = true;
        ++j;
      }
      bool closed = false;
      // A "]" in first place, after any negation sign, is a member and does not close the set:
      // "[]a]" holds "]" and "a". Each pass reads one character or one range.
      for (bool first = true; j < source.size(); first = false) {
        char a = source[j];
        if (a == ']' && !first) {
          closed = true;
          break;
        }
        if (a == '\\' && j + 1 < source.size()) a = source[++j];
        char b = a;
        // A "-" right before the closing "]" makes no range: "[a-]" holds "a" and "-".
        if (j + 2 < source.size() && source[j + 1] == '-' && source[j + 2] != ']') {
          b = source[j + 2];
          // Steps over the backslash. In "[a-\z]" j goes from 1 to 2, index 4 is read as "z", and
          // the addition below leaves j on that "z".
          if (b == '\\' && j + 3 < source.size()) b = source[++j + 2];
          j += 2;
        }
        // Puts the bounds in ascending order, which the range test in matches needs; "[z-a]" means
        // the same as "[a-z]".
        if (a > b) std::swap(a, b);
        set.ranges.emplace_back(a, b);
        ++j;
      }
      if (!closed) return fail("window pattern \"" + p.m_source + "\" has an unterminated \"[\"");
      t = std::move(set);
      // Leaves i on the closing "]"; the outer loop's increment then steps past it.
      i = j;
    } else {
      t.ch = c;
    }
    p.m_tokens.push_back(std::move(t));
  }
  return p;
}

bool LabelPattern::matches(std::string_view label) const {
  // Compares a single character with a single token. The main loop handles any_run before it calls
  // this, so the false for that kind is not reached from there.
  auto one = [&](const Token& t, char c) {
    switch (t.kind) {
      case Token::Kind::literal: return t.ch == c;
      case Token::Kind::any_one: return true;
      case Token::Kind::set: {
        bool in = std::any_of(t.ranges.begin(), t.ranges.end(), [c](auto r) { return c >= r.first && c <= r.second; });
        return in != t.negated;
      }
      case Token::Kind::any_run: return false;
    }
    return false;
  };
  // Classic wildcard matching: remember the last "*" and let it take one more character on a mismatch.
  std::size_t ti = 0, li = 0;
  std::optional<std::size_t> star_token, star_label;
  while (li < label.size()) {
    if (ti < m_tokens.size() && m_tokens[ti].kind == Token::Kind::any_run) {
      star_token = ti++;
      star_label = li;
    } else if (ti < m_tokens.size() && one(m_tokens[ti], label[li])) {
      ++ti;
      ++li;
    } else if (star_token) {
      // For "a*bc" against "abbc", the star first takes nothing, "b" matches and "c" fails on the
      // second "b". The star then takes one "b", and "bc" is tried again from index 2, which
      // succeeds. Only the latest star is retried, since an earlier one taking more could not open
      // up a new match.
      ti = *star_token + 1;
      li = ++*star_label;
    } else {
      return false;
    }
  }
  while (ti < m_tokens.size() && m_tokens[ti].kind == Token::Kind::any_run) ++ti;
  // Trailing stars may match nothing, but any other token left over means that the label is too
  // short. An empty pattern therefore matches only an empty label.
  return ti == m_tokens.size();
}

}  // namespace config
