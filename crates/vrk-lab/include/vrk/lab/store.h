// The lab's store of run records: SQLite in one file for a host, or a
// PostgreSQL database that a whole lab writes at once. Both hold the same
// tables (schema.h), created or upgraded when the store is opened, and take
// each record atomically (PostgreSQL: a transaction of its own; SQLite: a
// savepoint of its own, several committed together) keyed by its run id, so
// that a record given twice is stored once and one cut short is completed
// when given whole.
// A Store is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vrk/base/environment.h"
#include "vrk/record.h"
#include "vrk/result.h"

namespace vrk::lab {

// What went wrong with the store itself: it cannot be opened, its schema is
// newer than this program's, a statement failed. One line, naming the
// store's kind, never its password.
struct StoreError {
  std::string message;
  // The tag of the record being stored, when it was one.
  std::optional<std::size_t> tag{};
};

// What ingest() did with a record.
enum class Stored : std::uint8_t {
  New,              // a run the store did not have, complete or not
  Completed,        // a run stored incomplete, now whole
  StillIncomplete,  // a run stored incomplete, given again incomplete: what it lacked is added
  Already,          // a run stored whole already: nothing changed
};

// Told what became of the record ingest() was given with `tag`; called
// once for each, at the latest by flush(), not always in the order given.
using Done = std::function<void(std::size_t tag, Stored stored)>;

// One row of a query's answer, valid only during the call that hands it
// over. Columns count from 0.
class QueryRow {
 public:
  virtual ~QueryRow() = default;
  QueryRow() = default;
  QueryRow(const QueryRow&) = delete;
  QueryRow& operator=(const QueryRow&) = delete;
  QueryRow(QueryRow&&) = delete;
  QueryRow& operator=(QueryRow&&) = delete;

  virtual bool null(int column) const = 0;
  // The column as text; empty for NULL.
  virtual std::string_view text(int column) const = 0;
  // The column as an integer; 0 for NULL or a text that is not one.
  virtual std::int64_t num(int column) const = 0;
};

using RowSink = std::function<void(const QueryRow& row)>;

class Store {
 public:
  virtual ~Store() = default;
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  Store(Store&&) = delete;
  Store& operator=(Store&&) = delete;

  // Stores `record` atomically: all of it or, on an error, none; the
  // records before a failed one are stored. The store may still be at it
  // when this returns (PostgreSQL sends the next records before the first is
  // done, on several connections; SQLite commits several at once); `done`
  // hears of each record once it is committed, and an error may be that of
  // an earlier one, named by its tag.
  virtual Result<void, StoreError> ingest(const record::Record& record, std::size_t tag, const Done& done) = 0;
  // Returns once every record given is stored, `done` told, and all of it
  // on disk.
  virtual Result<void, StoreError> flush(const Done& done) = 0;
  // Runs the query `sql`, whose parameters are written $1, $2, ... in
  // both stores and bound to `parameters` in that order (never put into
  // the text), and hands each row of its answer to `row`, in order.
  virtual Result<void, StoreError> query(std::string_view sql, const std::vector<std::string>& parameters,
                                         const RowSink& row) = 0;
  // The schema version the store has.
  virtual Result<int, StoreError> schema_version() = 0;
};

// The store named by --db (`flag`), else VRK_LAB_DB, else vrk-lab.sqlite in
// the current folder.
std::string store_url(const std::optional<std::string>& flag, const base::Environment& env);

// Whether `url` names a PostgreSQL database (postgresql:// or postgres://)
// rather than an SQLite file.
bool is_postgresql(std::string_view url);

// Opens the store at `url`, creating its tables or upgrading them to this
// program's schema, in one transaction that concurrent openers wait for.
Result<std::unique_ptr<Store>, StoreError> open_store(const std::string& url);

// How many records an SQLite store commits at a time, each in a savepoint of
// its own: another process waiting for the store waits for as many at most.
inline constexpr std::size_t kSqliteRecordsPerCommit = 100;

// How long a process waits for another that holds an SQLite store.
inline constexpr int kSqliteBusyTimeoutMs = 10 * 60 * 1000;

}  // namespace vrk::lab
