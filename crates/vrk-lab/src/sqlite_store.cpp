// The SQLite store: one file, in WAL mode so that readers never wait, with a
// busy timeout so that writers of several processes take turns instead of
// failing. Each record is atomic in a savepoint of its own, released when
// it is stored and rolled back alone when it fails; the records are
// committed kSqliteRecordsPerCommit at a time, and at the end, in IMMEDIATE
// transactions (the write lock taken at their start, so two processes never
// deadlock upgrading a read), through statements prepared once. A killed
// ingest loses the records since the last commit, whole, never part of one.
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "stores.h"

namespace vrk::lab {
namespace {

class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  int prepare(sqlite3* db, std::string_view sql) {
    return sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
  }
  Statement& text(int at, std::string_view value) {
    sqlite3_bind_text(stmt_, at, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    return *this;
  }
  Statement& text(int at, const std::string& value) { return text(at, std::string_view(value)); }
  Statement& text(int at, const std::optional<std::string>& value) { return value ? text(at, *value) : null(at); }
  Statement& num(int at, std::int64_t value) {
    sqlite3_bind_int64(stmt_, at, value);
    return *this;
  }
  Statement& num(int at, const std::optional<std::int64_t>& value) { return value ? num(at, *value) : null(at); }
  Statement& boolean(int at, const std::optional<bool>& value) { return value ? num(at, *value ? 1 : 0) : null(at); }
  Statement& null(int at) {
    sqlite3_bind_null(stmt_, at);
    return *this;
  }
  // Runs the statement: SQLITE_ROW with a row to read, SQLITE_DONE, or an
  // error code. reset() before the next run.
  int step() { return sqlite3_step(stmt_); }
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  std::int64_t column(int at) const { return sqlite3_column_int64(stmt_, at); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

constexpr std::string_view kFindRun = "SELECT id, complete FROM runs WHERE run_id = ?1";
constexpr std::string_view kInsertRun =
    "INSERT INTO runs (run_id, format, host, host_source, build_id, build_commit, build_dirty, program, start_time,"
    " start_ms, night, selection, settings, variables, complete, end_ms, duration_ns, passed, failed, ignored,"
    " not_run, filtered_out, stop_signal)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22,"
    " ?23)";
constexpr std::string_view kCompleteRun =
    "UPDATE runs SET complete = ?2, end_ms = ?3, duration_ns = ?4, passed = ?5, failed = ?6, ignored = ?7,"
    " not_run = ?8, filtered_out = ?9, stop_signal = ?10 WHERE id = ?1";
constexpr std::string_view kInsertCard =
    "INSERT INTO run_cards (run, position, card) VALUES (?1, ?2, ?3) ON CONFLICT DO NOTHING";
constexpr std::string_view kInsertAttempt =
    "INSERT INTO attempts (run, test, attempt, card, runner, launch, start_ms, end_ms, runner_ns, wait_ns,"
    " exit_code, exit_signal, core_dumped, outcome, message)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15) ON CONFLICT DO NOTHING";
constexpr std::string_view kInsertResult =
    "INSERT INTO results (run, test, outcome, duration_ns, attempts, verdict, message)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT DO NOTHING";
constexpr std::string_view kInsertGemm =
    "INSERT INTO gemm (run, test, attempt, card, tiles, clock_hz, span_cycles, busy_exchange, busy_compute,"
    " profile) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT DO NOTHING";
constexpr std::string_view kInsertOperation =
    "INSERT INTO gemm_operations (run, test, attempt, name, busy_cycles) VALUES (?1, ?2, ?3, ?4, ?5)"
    " ON CONFLICT DO NOTHING";
constexpr std::string_view kInsertCardEvent =
    "INSERT INTO card_events (run, seq, card, event, time_ms, message) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"
    " ON CONFLICT DO NOTHING";

// A row of a statement being stepped.
class SqliteRow final : public QueryRow {
 public:
  explicit SqliteRow(sqlite3_stmt* statement) : statement_(statement) {}
  bool null(int column) const override { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
  std::string_view text(int column) const override {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    if (bytes == nullptr) return {};
    return {bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))};
  }
  std::int64_t num(int column) const override { return sqlite3_column_int64(statement_, column); }

 private:
  sqlite3_stmt* statement_;
};

class SqliteStore final : public Store {
 public:
  explicit SqliteStore(std::string path) : path_(std::move(path)) {}
  ~SqliteStore() override {
    // The statements go before the connection they belong to.
    statements_.reset();
    sqlite3_close_v2(db_);
  }
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;
  SqliteStore(SqliteStore&&) = delete;
  SqliteStore& operator=(SqliteStore&&) = delete;

  Result<void, StoreError> open() {
    if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      return err(failure("open"));
    }
    sqlite3_busy_timeout(db_, kSqliteBusyTimeoutMs);
    sqlite3_extended_result_codes(db_, 1);
    // WAL is a property of the file, kept once set; synchronous NORMAL makes
    // a commit wait for no disk flush (the write-ahead log is flushed at
    // each checkpoint and by flush()), and a crash still loses only whole
    // transactions, never part of one.
    if (auto done = use_wal(); !done) return done;
    if (auto done = exec("PRAGMA synchronous = NORMAL"); !done) return done;
    // Checkpoints every 40 MiB of log rather than 4: a page that many
    // records touch is copied into the file once for all of them.
    if (auto done = exec("PRAGMA wal_autocheckpoint = 10000"); !done) return done;
    if (auto done = migrate(); !done) return done;
    statements_ = std::make_unique<Statements>();
    const std::pair<Statement*, std::string_view> all[] = {
        {&statements_->find_run, kFindRun},
        {&statements_->insert_run, kInsertRun},
        {&statements_->complete_run, kCompleteRun},
        {&statements_->insert_card, kInsertCard},
        {&statements_->insert_attempt, kInsertAttempt},
        {&statements_->insert_result, kInsertResult},
        {&statements_->insert_gemm, kInsertGemm},
        {&statements_->insert_operation, kInsertOperation},
        {&statements_->insert_card_event, kInsertCardEvent},
        {&statements_->begin, "BEGIN IMMEDIATE"},
        {&statements_->commit, "COMMIT"},
        {&statements_->savepoint, "SAVEPOINT record"},
        {&statements_->release, "RELEASE record"},
        {&statements_->roll_back_record, "ROLLBACK TO record"},
    };
    for (const auto& [statement, sql] : all) {
      if (statement->prepare(db_, sql) != SQLITE_OK) return err(failure("prepare"));
    }
    return {};
  }

  Result<void, StoreError> ingest(const record::Record& record, std::size_t tag, const Done& done) override {
    const Rows rows = rows_of(record);
    Statements& s = *statements_;
    auto tagged = [&](StoreError error) {
      error.tag = tag;
      return err(std::move(error));
    };
    if (!in_transaction_) {
      if (!run_once(s.begin)) return tagged(failure("begin a transaction"));
      in_transaction_ = true;
    }
    if (!run_once(s.savepoint)) {
      StoreError error = failure("begin a savepoint");
      rollback();
      return tagged(std::move(error));
    }
    auto result = store(rows, s);
    if (!result) {
      // The record alone is undone; the records before it are committed,
      // as they would have been on their own.
      StoreError error = std::move(result.error());
      if (!run_once(s.roll_back_record) || !run_once(s.release)) {
        rollback();
        return tagged(std::move(error));
      }
      if (auto committed = commit(done); !committed) return committed;
      return tagged(std::move(error));
    }
    if (!run_once(s.release)) {
      StoreError error = failure("release a savepoint");
      rollback();
      return tagged(std::move(error));
    }
    stored_.emplace_back(tag, *result);
    if (stored_.size() >= kSqliteRecordsPerCommit) return commit(done);
    return {};
  }

  Result<void, StoreError> flush(const Done& done) override {
    if (auto committed = commit(done); !committed) return committed;
    // With synchronous FULL a commit flushes the write-ahead log, and so
    // every commit before it; the commit must write something, so it
    // writes the schema version again, as it is.
    if (auto done = exec("PRAGMA synchronous = FULL"); !done) return done;
    if (!run_once(statements_->begin)) return err(failure("begin a transaction"));
    if (auto done = exec("UPDATE vrk_lab_schema SET version = version"); !done) {
      rollback();
      return done;
    }
    if (!run_once(statements_->commit)) {
      StoreError error = failure("commit");
      rollback();
      return err(std::move(error));
    }
    return exec("PRAGMA synchronous = NORMAL");
  }

  Result<int, StoreError> schema_version() override { return read_version(); }

  Result<void, StoreError> query(std::string_view sql, const std::vector<std::string>& parameters,
                                 const RowSink& row) override {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
      return err(failure("prepare a query"));
    }
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
    // $1 is a named parameter to SQLite: bound by its name, wherever and
    // however often the text uses it.
    for (std::size_t i = 0; i < parameters.size(); ++i) {
      const std::string name = "$" + std::to_string(i + 1);
      const int at = sqlite3_bind_parameter_index(raw, name.c_str());
      if (at == 0) continue;
      sqlite3_bind_text(raw, at, parameters[i].data(), static_cast<int>(parameters[i].size()), SQLITE_STATIC);
    }
    const SqliteRow view(raw);
    int status = SQLITE_ROW;
    while ((status = sqlite3_step(raw)) == SQLITE_ROW) row(view);
    if (status != SQLITE_DONE) return err(failure("run a query"));
    return {};
  }

 private:
  struct Statements {
    Statement find_run, insert_run, complete_run, insert_card, insert_attempt, insert_result, insert_gemm,
        insert_operation, insert_card_event, begin, commit, savepoint, release, roll_back_record;
  };

  // Commits the open transaction, if any, and tells `done` of the records it
  // held; on a failure none of them is stored, and the first is named.
  Result<void, StoreError> commit(const Done& done) {
    if (!in_transaction_) return {};
    in_transaction_ = false;
    std::vector<std::pair<std::size_t, Stored>> stored = std::exchange(stored_, {});
    if (!run_once(statements_->commit)) {
      StoreError error = failure("commit");
      rollback();
      if (!stored.empty()) error.tag = stored.front().first;
      return err(std::move(error));
    }
    for (const auto& [tag, what] : stored) done(tag, what);
    return {};
  }

  StoreError failure(std::string_view what) const {
    return StoreError{"SQLite store " + path_ + ": " + std::string(what) + ": " +
                      (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory")};
  }

  // Ends the open transaction after an error, which is what is reported:
  // the records it held since the last commit are not stored.
  void rollback() {
    static_cast<void>(exec("ROLLBACK"));
    in_transaction_ = false;
    stored_.clear();
  }

  Result<void, StoreError> exec(const std::string& sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return err(failure(sql));
    return {};
  }

  static bool run_once(Statement& statement) {
    const int status = statement.step();
    statement.reset();
    return status == SQLITE_DONE || status == SQLITE_ROW;
  }

  // Puts the file in WAL mode. Another process creating the file at the
  // same moment makes the change fail busy at once, without the busy
  // handler, so it is tried again for as long as the busy timeout.
  Result<void, StoreError> use_wal() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSqliteBusyTimeoutMs);
    while (true) {
      const int status = sqlite3_exec(db_, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
      if (status == SQLITE_OK) return {};
      if ((status & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() > give_up) {
        return err(failure("PRAGMA journal_mode = WAL"));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The schema version, 0 for a file without the store's tables.
  Result<int, StoreError> read_version() {
    Statement probe;
    if (probe.prepare(db_, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'vrk_lab_schema'") !=
        SQLITE_OK) {
      return err(failure("read the schema version"));
    }
    const int found = probe.step();
    if (found == SQLITE_DONE) return 0;
    if (found != SQLITE_ROW) return err(failure("read the schema version"));
    Statement version;
    if (version.prepare(db_, "SELECT version FROM vrk_lab_schema") != SQLITE_OK || version.step() != SQLITE_ROW) {
      return err(failure("read the schema version"));
    }
    return static_cast<int>(version.column(0));
  }

  Result<void, StoreError> migrate() {
    if (auto begun = exec("BEGIN IMMEDIATE"); !begun) return begun;
    auto done = [&]() -> Result<void, StoreError> {
      const auto version = read_version();
      if (!version) return err(version.error());
      if (*version > current_schema_version()) return err(newer_schema(*version, "SQLite store " + path_));
      if (*version == 0) {
        if (auto made = exec("CREATE TABLE vrk_lab_schema (version INTEGER NOT NULL)"); !made) return made;
        if (auto made = exec("INSERT INTO vrk_lab_schema (version) VALUES (0)"); !made) return made;
      }
      const auto steps = schema_steps();
      for (int step = *version; step < current_schema_version(); ++step) {
        for (const std::string_view statement : steps[step]) {
          if (auto made = exec(for_dialect(statement, "INTEGER PRIMARY KEY", " WITHOUT ROWID")); !made) return made;
        }
      }
      return exec("UPDATE vrk_lab_schema SET version = " + std::to_string(current_schema_version()));
    }();
    if (!done) {
      rollback();
      return done;
    }
    return exec("COMMIT");
  }

  Result<Stored, StoreError> store(const Rows& rows, Statements& s) {
    const RunRow& r = rows.run;
    s.find_run.text(1, r.run_id);
    const int found = s.find_run.step();
    std::int64_t run = 0;
    Stored stored = Stored::New;
    if (found == SQLITE_ROW) {
      run = s.find_run.column(0);
      const bool complete = s.find_run.column(1) != 0;
      s.find_run.reset();
      if (complete) return Stored::Already;
      stored = r.complete ? Stored::Completed : Stored::StillIncomplete;
      s.complete_run.num(1, run)
          .boolean(2, r.complete)
          .num(3, r.end_ms)
          .num(4, r.duration_ns)
          .num(5, r.passed)
          .num(6, r.failed)
          .num(7, r.ignored)
          .num(8, r.not_run)
          .num(9, r.filtered_out)
          .text(10, r.stop_signal);
      if (!run_once(s.complete_run)) return err(failure("complete run " + r.run_id));
    } else {
      s.find_run.reset();
      if (found != SQLITE_DONE) return err(failure("look up run " + r.run_id));
      s.insert_run.text(1, r.run_id)
          .num(2, r.format)
          .text(3, r.host)
          .text(4, r.host_source)
          .text(5, r.build_id)
          .text(6, r.build_commit)
          .boolean(7, r.build_dirty)
          .text(8, r.program)
          .text(9, r.start_time)
          .num(10, r.start_ms)
          .text(11, r.night)
          .text(12, r.selection)
          .text(13, r.settings)
          .text(14, r.variables)
          .boolean(15, r.complete)
          .num(16, r.end_ms)
          .num(17, r.duration_ns)
          .num(18, r.passed)
          .num(19, r.failed)
          .num(20, r.ignored)
          .num(21, r.not_run)
          .num(22, r.filtered_out)
          .text(23, r.stop_signal);
      if (!run_once(s.insert_run)) return err(failure("insert run " + r.run_id));
      run = sqlite3_last_insert_rowid(db_);
    }
    for (const CardRow& c : rows.cards) {
      s.insert_card.num(1, run).num(2, c.position).text(3, c.card);
      if (!run_once(s.insert_card)) return err(failure("insert a card of run " + r.run_id));
    }
    for (const AttemptRow& a : rows.attempts) {
      s.insert_attempt.num(1, run)
          .text(2, a.test)
          .num(3, a.attempt)
          .text(4, a.card)
          .text(5, a.runner)
          .text(6, a.launch)
          .num(7, a.start_ms)
          .num(8, a.end_ms)
          .num(9, a.runner_ns)
          .num(10, a.wait_ns)
          .num(11, a.exit_code)
          .num(12, a.exit_signal)
          .boolean(13, a.core_dumped)
          .text(14, a.outcome)
          .text(15, a.message);
      if (!run_once(s.insert_attempt)) return err(failure("insert an attempt of run " + r.run_id));
    }
    for (const ResultRow& t : rows.results) {
      s.insert_result.num(1, run)
          .text(2, t.test)
          .text(3, t.outcome)
          .num(4, t.duration_ns)
          .num(5, t.attempts)
          .text(6, t.verdict)
          .text(7, t.message);
      if (!run_once(s.insert_result)) return err(failure("insert a result of run " + r.run_id));
    }
    for (const GemmRow& g : rows.gemm) {
      s.insert_gemm.num(1, run)
          .text(2, g.test)
          .num(3, g.attempt)
          .text(4, g.card)
          .num(5, g.tiles)
          .num(6, g.clock_hz)
          .num(7, g.span_cycles)
          .num(8, g.busy_exchange)
          .num(9, g.busy_compute)
          .text(10, g.profile);
      if (!run_once(s.insert_gemm)) return err(failure("insert the GEMM figures of run " + r.run_id));
    }
    for (const GemmOperationRow& o : rows.gemm_operations) {
      s.insert_operation.num(1, run).text(2, o.test).num(3, o.attempt).text(4, o.name).num(5, o.busy_cycles);
      if (!run_once(s.insert_operation)) return err(failure("insert a GEMM operation of run " + r.run_id));
    }
    for (const CardEventRow& e : rows.card_events) {
      s.insert_card_event.num(1, run)
          .num(2, e.seq)
          .text(3, e.card)
          .text(4, e.event)
          .num(5, e.time_ms)
          .text(6, e.message);
      if (!run_once(s.insert_card_event)) return err(failure("insert a card event of run " + r.run_id));
    }
    return stored;
  }

  std::string path_;
  sqlite3* db_ = nullptr;
  std::unique_ptr<Statements> statements_;
  bool in_transaction_ = false;  // a transaction of records is open
  // The records stored in it so far, and what became of each.
  std::vector<std::pair<std::size_t, Stored>> stored_;
};

}  // namespace

Result<std::unique_ptr<Store>, StoreError> open_sqlite_store(const std::string& path) {
  auto store = std::make_unique<SqliteStore>(path);
  if (auto opened = store->open(); !opened) return err(std::move(opened.error()));
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace vrk::lab
