#pragma once
// Helpers private to the store: error shorthands and typed column reads by name.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "library/sqlite.h"
#include "library/store.h"

namespace library::store {

inline tl::unexpected<Error> db_fail(const std::string& description) {
  return tl::unexpected(database_error(description));
}
inline tl::unexpected<Error> io_fail(const std::error_code& code) { return tl::unexpected(io_error(code)); }
inline tl::unexpected<Error> io_fail(int err) { return io_fail(std::error_code(err, std::generic_category())); }

}  // namespace library::store

// A column that does not hold the expected type is an error, as the database layer would report it.
namespace library::store::row {

sql::Result<int> column(sqlite3_stmt* s, std::string_view name);
sql::Result<std::string> text(sqlite3_stmt* s, std::string_view name);
sql::Result<std::optional<std::string>> text_or_null(sqlite3_stmt* s, std::string_view name);
sql::Result<std::int64_t> integer(sqlite3_stmt* s, std::string_view name);
sql::Result<std::optional<std::int64_t>> integer_or_null(sqlite3_stmt* s, std::string_view name);

}  // namespace library::store::row
