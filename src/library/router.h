#pragma once
// The local request router: the page sends the same method and path that it would send to the web
// application's own interface, and the router answers with one call of the store. Nothing goes over
// a network; the path is only parsed as an address.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/store.h"
#include "util/json.h"
#include "util/url.h"

namespace library {

// The value of the first form-encoded query pair whose decoded name is `key`; "" when none.
std::string query_param(const util::url::Url& url, std::string_view key);

// An optional "+" or "-" and decimal digits, within 64 bits.
std::optional<std::int64_t> read_i64(std::string_view text);
// An optional "+" and decimal digits, within 32 bits.
std::optional<std::uint32_t> read_u32(std::string_view text);

// What one request asks of the store, before the store is touched.
struct Call {
  enum class Op {
    list_refs,
    list_collections,
    categories,
    get_ref,
    get_collection,
    create_collection,
    save_link,  // refused: links are saved through the fetcher
    set_poster,
    update_ref,
    update_collection,
    delete_ref,
    delete_collection,
  };
  Op op = Op::list_refs;
  std::string id;               // the {id} segment, as sent (not percent-decoded)
  store::ListRefs list;         // list_refs
  std::optional<std::uint32_t> width;   // set_poster
  std::optional<std::uint32_t> height;  // set_poster
};

// The segments of a path after the "/api/" prefixes: "/api/refs/" gives "refs" and "".
std::vector<std::string> segments(std::string_view pathname);

// Maps a method and a path onto a store call: 400 "Not a path", 404 "Not found".
store::Result<Call> plan(std::string_view method, std::string_view path);

// Answers one request on an open library (the caller holds the library's mutex).
store::Result<util::Json> route(store::Library& library, std::string_view method, std::string_view path,
                                const util::Json& body);

}  // namespace library
