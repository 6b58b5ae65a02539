/*
 * Turns a request into one store call in two steps. plan parses the method and path into a Call
 * without touching the library, and route carries that Call out with the request body. Errors from
 * either step, and from the store, leave by the same Result, so a failed plan reaches the caller
 * with its own status. The number readers return nullopt for malformed text, and plan decides what
 * that means for each parameter.
 */
#include "library/router.h"

#include <algorithm>
#include <charconv>

#include "library/library.h"

namespace library {

namespace {

// Lends a scheme and host so that a bare path can be parsed as an address. Only the pathname and
// query of the result are used.
constexpr std::string_view BASE = "http://localhost/";
constexpr std::string_view PREFIX = "/api/";
constexpr std::int64_t DEFAULT_LIMIT = 60;

// Refuses empty text and signs, so each reader takes off its one permitted sign before calling
// this.
bool digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

template <class T>
std::optional<T> read_number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests matter: from_chars reports overflow through ec, as for "4294967296" in 32 bits, and
  // stops without an error at the first character it cannot use.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::int64_t> read_i64(std::string_view text) {
  bool negative = !text.empty() && text.front() == '-';
  // Only one sign is removed, so "+-5" and a lone "-" fail the digit check. A "+" must go because
  // from_chars does not accept it.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (!digits(text)) return std::nullopt;
  // Read the sign with the digits so that the lowest value fits.
  std::string signed_text = (negative ? "-" : "") + std::string(text);
  return read_number<std::int64_t>(signed_text);
}

std::optional<std::uint32_t> read_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (!digits(text)) return std::nullopt;
  return read_number<std::uint32_t>(text);
}

std::string query_param(const util::url::Url& url, std::string_view key) {
  if (!url.query) return {};
  for (auto& [name, value] : util::url::form_parse(*url.query))
    if (name == key) return value;
  return {};
}

std::vector<std::string> segments(std::string_view pathname) {
  while (pathname.substr(0, PREFIX.size()) == PREFIX) pathname.remove_prefix(PREFIX.size());
  std::vector<std::string> out;
  for (;;) {
    auto slash = pathname.find('/');
    // With no slash left, find gives npos and substr takes the rest, so the last segment is stored
    // before the loop ends. The result therefore has at least one element, even for an empty path.
    out.emplace_back(pathname.substr(0, slash));
    if (slash == std::string_view::npos) break;
    pathname.remove_prefix(slash + 1);
  }
  return out;
}

store::Result<Call> plan(std::string_view method, std::string_view path) {
  auto base = util::url::parse(BASE);
  // When the base fails to parse, its error is passed along and gives the same 400 as a bad path.
  auto url = base ? util::url::parse(path, &*base) : base;
  if (!url) return store::fail(400, "Not a path");
  auto pathname = url->pathname();
  if (pathname.empty()) pathname = "/";
  auto seg = segments(pathname);

  using Op = Call::Op;
  auto is = [&](std::initializer_list<std::string_view> shape) {
    if (seg.size() != shape.size()) return false;
    std::size_t i = 0;
    for (auto part : shape) {
      if (!part.empty() && seg[i] != part) return false;  // "" stands for {id}
      ++i;
    }
    return true;
  };
  auto call = [&](Op op, std::string id = {}) {
    Call c;
    c.op = op;
    c.id = std::move(id);
    return c;
  };

  if (method == "GET") {
    if (is({"refs"})) {
      Call c = call(Op::list_refs);
      c.list.q = query_param(*url, "q");
      c.list.category = query_param(*url, "category");
      c.list.collection = query_param(*url, "collection");
      // A missing, empty or malformed number takes the default: "abc" gives 60. Only the syntax is
      // judged here, so "-5" reaches the store as -5.
      c.list.limit = read_i64(query_param(*url, "limit")).value_or(DEFAULT_LIMIT);
      c.list.offset = read_i64(query_param(*url, "offset")).value_or(0);
      return c;
    }
    if (is({"collections"})) return call(Op::list_collections);
    if (is({"categories"})) return call(Op::categories);
    // A trailing slash counts as a segment: "/api/refs/" plans get_ref with an empty id, not the
    // list.
    if (seg.size() == 2 && seg[0] == "refs") return call(Op::get_ref, seg[1]);
    if (seg.size() == 2 && seg[0] == "collections") return call(Op::get_collection, seg[1]);
  } else if (method == "POST") {
    if (is({"collections"})) return call(Op::create_collection);
    if (is({"refs"})) return call(Op::save_link);
    if (seg.size() == 3 && seg[0] == "refs" && seg[2] == "poster") {
      Call c = call(Op::set_poster, seg[1]);
      // A size that is absent or malformed stays nullopt and does not refuse the request.
      c.width = read_u32(query_param(*url, "w"));
      c.height = read_u32(query_param(*url, "h"));
      return c;
    }
  } else if (method == "PATCH") {
    if (seg.size() == 2 && seg[0] == "refs") return call(Op::update_ref, seg[1]);
    if (seg.size() == 2 && seg[0] == "collections") return call(Op::update_collection, seg[1]);
  } else if (method == "DELETE") {
    if (seg.size() == 2 && seg[0] == "refs") return call(Op::delete_ref, seg[1]);
    if (seg.size() == 2 && seg[0] == "collections") return call(Op::delete_collection, seg[1]);
  }
  // Reached by unknown methods and by known paths under another method alike, so PUT on
  // "/api/refs" is a 404 too.
  return store::fail(404, "Not found");
}

store::Result<util::Json> route(store::Library& library, std::string_view method, std::string_view path,
                                const util::Json& body) {
  auto call = plan(method, path);
  if (!call) return tl::unexpected(call.error());
  using Op = Call::Op;
  switch (call->op) {
    case Op::list_refs: return library.list_refs(call->list);
    case Op::list_collections: return library.list_collections();
    case Op::categories: return library.categories();
    case Op::get_ref: return library.get_ref(call->id);
    case Op::get_collection: return library.collection(call->id);
    case Op::create_collection: return library.create_collection(body);
    // Planned as an operation of its own so that the page gets this message instead of a plain
    // 404.
    case Op::save_link: return store::fail(422, "Update sorvi to save links to this Mac");
    case Op::set_poster: {
      // Stays empty when the body is no object or has no string under "data", which leaves the
      // refusal to decode. The view points into body's own string, so it must be taken by
      // reference: a copy would be gone before decode reads it.
      std::string_view data;
      if (body.is_object()) {
        auto it = body.find("data");
        if (it != body.end() && it->is_string()) data = it->get_ref<const std::string&>();
      }
      auto frame = decode(data);
      if (!frame) return tl::unexpected(frame.error());
      return library.set_poster(call->id, *frame, call->width, call->height);
    }
    case Op::update_ref: return library.update_ref(call->id, body);
    case Op::update_collection: return library.update_collection(call->id, body);
    case Op::delete_ref: return library.delete_ref(call->id);
    case Op::delete_collection: return library.delete_collection(call->id);
  }
  return store::fail(404, "Not found");
}

}  // namespace library
