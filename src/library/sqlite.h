#pragma once
// Small RAII helpers over SQLite's C interface, private to the store. Every value is bound as a
// parameter; SQL text is always one of the store's fixed statements.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <sqlite3.h>

#include "util/result.h"

namespace library::store::sql {

// A bound value: NULL, an integer or a text.
using Value = std::variant<std::nullptr_t, std::int64_t, std::string>;

inline Value text_or_null(const std::optional<std::string>& s) {
  if (s) return *s;
  return nullptr;
}

// Errors are the database layer's description.
template <class T>
using Result = util::Result<T, std::string>;

class Statement {
 public:
  static Result<Statement> prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK) {
      sqlite3_finalize(s);
      return util::fail(std::string(sqlite3_errmsg(db)));
    }
    return Statement(db, s);
  }
  Statement(Statement&& o) noexcept : m_db(o.m_db), m_stmt(std::exchange(o.m_stmt, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(m_stmt); }

  sqlite3_stmt* get() const { return m_stmt; }

  Result<void> bind(int index, const Value& v) {
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(v)) {
      rc = sqlite3_bind_null(m_stmt, index);
    } else if (auto* i = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(m_stmt, index, *i);
    } else {
      const auto& s = std::get<std::string>(v);
      rc = sqlite3_bind_text64(m_stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return util::fail(std::string(sqlite3_errmsg(m_db)));
    return {};
  }

  Result<void> bind_all(const std::vector<Value>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (auto r = bind(static_cast<int>(i) + 1, values[i]); !r) return r;
    }
    return {};
  }

  // true: a row is ready; false: done.
  Result<bool> step() {
    int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return util::fail(std::string(sqlite3_errmsg(m_db)));
  }

  // Runs a statement that returns no rows of interest.
  Result<void> run() {
    for (;;) {
      auto r = step();
      if (!r) return util::fail(r.error());
      if (!*r) return {};
    }
  }

 private:
  Statement(sqlite3* db, sqlite3_stmt* s) : m_db(db), m_stmt(s) {}
  sqlite3* m_db;
  sqlite3_stmt* m_stmt;
};

inline Result<void> exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : sqlite3_errmsg(db);
    sqlite3_free(msg);
    return util::fail(std::move(text));
  }
  return {};
}

// Prepares `sql`, binds `params` and runs it to its end.
inline Result<void> run(sqlite3* db, std::string_view sql, const std::vector<Value>& params = {}) {
  auto st = Statement::prepare(db, sql);
  if (!st) return util::fail(st.error());
  if (auto r = st->bind_all(params); !r) return r;
  return st->run();
}

// The first column of the first row as an integer; nullopt when there is no row.
inline Result<std::optional<std::int64_t>> integer(sqlite3* db, std::string_view sql,
                                                   const std::vector<Value>& params = {}) {
  auto st = Statement::prepare(db, sql);
  if (!st) return util::fail(st.error());
  if (auto r = st->bind_all(params); !r) return util::fail(r.error());
  auto row = st->step();
  if (!row) return util::fail(row.error());
  if (!*row) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(sqlite3_column_int64(st->get(), 0));
}

// "BEGIN DEFERRED" ... commit(); rolled back when dropped uncommitted.
class Transaction {
 public:
  static Result<Transaction> begin(sqlite3* db) {
    if (auto r = exec(db, "BEGIN DEFERRED"); !r) return util::fail(r.error());
    return Transaction(db);
  }
  Transaction(Transaction&& o) noexcept : m_db(std::exchange(o.m_db, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() {
    if (m_db && !sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Result<void> commit() {
    auto r = exec(m_db, "COMMIT");
    if (r) m_db = nullptr;
    return r;
  }

 private:
  explicit Transaction(sqlite3* db) : m_db(db) {}
  sqlite3* m_db;
};

}  // namespace library::store::sql
