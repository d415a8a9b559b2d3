// The PostgreSQL store, through libpq. A record is one statement, so one
// transaction: the run's row is inserted, or an incomplete one brought up
// to date, and its lines go in beside it through json_to_recordset over
// parameters the record's rows become. Concurrent ingests of one run id
// meet at the run's unique key, where the server makes the later wait for
// the earlier and then see its row, so nothing is stored twice.
// The records go round four connections, each in libpq's pipeline mode
// with a sync after every record, so the server works on several while
// the next are read and sent. Commits do not
// wait for the disk one by one (synchronous_commit off); flush() ends with
// a commit that does, which covers every earlier one.
#include <libpq-fe.h>

#include <array>
#include <charconv>
#include <deque>
#include <memory>
#include <vector>

#include "stores.h"
#include "vrk/base/escape.h"

namespace vrk::lab {
namespace {

// Every ingest takes this lock while it creates or upgrades the tables.
constexpr std::string_view kSchemaLockKey = "7631402752";  // any number no other user of the database takes

constexpr const char* kIngest =
    "WITH run AS ("
    " INSERT INTO runs (run_id, format, host, host_source, build_id, build_commit, build_dirty, program,"
    " start_time, start_ms, night, selection, settings, variables, complete, end_ms, duration_ns, passed, failed,"
    " ignored, not_run, filtered_out, stop_signal)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20, $21, $22,"
    " $23)"
    " ON CONFLICT (run_id) DO UPDATE SET complete = EXCLUDED.complete, end_ms = EXCLUDED.end_ms,"
    " duration_ns = EXCLUDED.duration_ns, passed = EXCLUDED.passed, failed = EXCLUDED.failed,"
    " ignored = EXCLUDED.ignored, not_run = EXCLUDED.not_run, filtered_out = EXCLUDED.filtered_out,"
    " stop_signal = EXCLUDED.stop_signal"
    " WHERE NOT runs.complete"
    " RETURNING id, (xmax = 0) AS inserted),"
    " cards AS (INSERT INTO run_cards (run, position, card)"
    " SELECT run.id, x.position, x.card FROM run, json_to_recordset($24::json) AS x(position integer, card text)"
    " ON CONFLICT DO NOTHING),"
    " attempts AS (INSERT INTO attempts (run, test, attempt, card, runner, launch, start_ms, end_ms, runner_ns,"
    " wait_ns, exit_code, exit_signal, core_dumped, outcome, message)"
    " SELECT run.id, x.test, x.attempt, x.card, x.runner, x.launch, x.start_ms, x.end_ms, x.runner_ns, x.wait_ns,"
    " x.exit_code, x.exit_signal, x.core_dumped, x.outcome, x.message"
    " FROM run, json_to_recordset($25::json) AS x(test text, attempt integer, card text, runner text,"
    " launch text, start_ms bigint, end_ms bigint, runner_ns bigint, wait_ns bigint, exit_code integer,"
    " exit_signal integer, core_dumped boolean, outcome text, message text)"
    " ON CONFLICT DO NOTHING),"
    " results AS (INSERT INTO results (run, test, outcome, duration_ns, attempts, verdict, message)"
    " SELECT run.id, x.test, x.outcome, x.duration_ns, x.attempts, x.verdict, x.message"
    " FROM run, json_to_recordset($26::json) AS x(test text, outcome text, duration_ns bigint, attempts integer,"
    " verdict text, message text)"
    " ON CONFLICT DO NOTHING),"
    " gemm AS (INSERT INTO gemm (run, test, attempt, card, tiles, clock_hz, span_cycles, busy_exchange,"
    " busy_compute, profile)"
    " SELECT run.id, x.test, x.attempt, x.card, x.tiles, x.clock_hz, x.span_cycles, x.busy_exchange,"
    " x.busy_compute, x.profile"
    " FROM run, json_to_recordset($27::json) AS x(test text, attempt integer, card text, tiles bigint,"
    " clock_hz bigint, span_cycles bigint, busy_exchange bigint, busy_compute bigint, profile text)"
    " ON CONFLICT DO NOTHING),"
    " operations AS (INSERT INTO gemm_operations (run, test, attempt, name, busy_cycles)"
    " SELECT run.id, x.test, x.attempt, x.name, x.busy_cycles"
    " FROM run, json_to_recordset($28::json) AS x(test text, attempt integer, name text, busy_cycles bigint)"
    " ON CONFLICT DO NOTHING),"
    " events AS (INSERT INTO card_events (run, seq, card, event, time_ms, message)"
    " SELECT run.id, x.seq, x.card, x.event, x.time_ms, x.message"
    " FROM run, json_to_recordset($29::json) AS x(seq integer, card text, event text, time_ms bigint,"
    " message text)"
    " ON CONFLICT DO NOTHING)"
    " SELECT inserted FROM run";

constexpr int kIngestParameters = 29;

// The rows of one table as a JSON array of objects, for json_to_recordset.
class JsonRows {
 public:
  JsonRows() { text_ = "["; }
  JsonRows& row() {
    if (text_.size() > 1) text_ += ',';
    text_ += '{';
    first_ = true;
    return *this;
  }
  JsonRows& text(const char* key, std::string_view value) {
    this->key(key);
    text_ += '"';
    text_ += base::json_escape(value);
    text_ += '"';
    return *this;
  }
  JsonRows& text(const char* key, const std::string& value) { return text(key, std::string_view(value)); }
  JsonRows& text(const char* key, const std::optional<std::string>& value) {
    if (!value) return null(key);
    return text(key, *value);
  }
  JsonRows& num(const char* key, std::int64_t value) {
    this->key(key);
    text_ += std::to_string(value);
    return *this;
  }
  JsonRows& num(const char* key, const std::optional<std::int64_t>& value) {
    if (!value) return null(key);
    return num(key, *value);
  }
  JsonRows& boolean(const char* key, const std::optional<bool>& value) {
    if (!value) return null(key);
    this->key(key);
    text_ += *value ? "true" : "false";
    return *this;
  }
  JsonRows& end() {
    text_ += '}';
    return *this;
  }
  const std::string& done() {
    text_ += ']';
    return text_;
  }

 private:
  JsonRows& null(const char* key) {
    this->key(key);
    text_ += "null";
    return *this;
  }
  void key(const char* name) {
    if (!first_) text_ += ',';
    first_ = false;
    text_ += '"';
    text_ += name;
    text_ += "\":";
  }
  std::string text_;
  bool first_ = true;
};

// The parameters of kIngest for one record, as texts or nulls.
class Parameters {
 public:
  void text(std::string value) { set(std::move(value)); }
  void text(const std::optional<std::string>& value) {
    if (value) {
      set(*value);
    } else {
      null();
    }
  }
  void num(std::int64_t value) { set(std::to_string(value)); }
  void num(const std::optional<std::int64_t>& value) {
    if (value) {
      num(*value);
    } else {
      null();
    }
  }
  void boolean(const std::optional<bool>& value) {
    if (value) {
      set(*value ? "true" : "false");
    } else {
      null();
    }
  }
  const char* const* values() {
    for (std::size_t i = 0; i < count_; ++i) pointers_[i] = present_[i] ? texts_[i].c_str() : nullptr;
    return pointers_.data();
  }
  std::size_t count() const { return count_; }

 private:
  void set(std::string value) {
    texts_.at(count_) = std::move(value);
    present_.at(count_++) = true;
  }
  void null() { present_.at(count_++) = false; }

  std::array<std::string, kIngestParameters> texts_;
  std::array<bool, kIngestParameters> present_{};
  std::array<const char*, kIngestParameters> pointers_{};
  std::size_t count_ = 0;
};

void fill(const Rows& rows, Parameters& p) {
  const RunRow& r = rows.run;
  p.text(r.run_id);
  p.num(r.format);
  p.text(r.host);
  p.text(r.host_source);
  p.text(r.build_id);
  p.text(r.build_commit);
  p.boolean(r.build_dirty);
  p.text(r.program);
  p.text(r.start_time);
  p.num(r.start_ms);
  p.text(r.night);
  p.text(r.selection);
  p.text(r.settings);
  p.text(r.variables);
  p.boolean(r.complete);
  p.num(r.end_ms);
  p.num(r.duration_ns);
  p.num(r.passed);
  p.num(r.failed);
  p.num(r.ignored);
  p.num(r.not_run);
  p.num(r.filtered_out);
  p.text(r.stop_signal);
  JsonRows cards;
  for (const CardRow& c : rows.cards) cards.row().num("position", c.position).text("card", c.card).end();
  p.text(cards.done());
  JsonRows attempts;
  for (const AttemptRow& a : rows.attempts) {
    attempts.row()
        .text("test", a.test)
        .num("attempt", a.attempt)
        .text("card", a.card)
        .text("runner", a.runner)
        .text("launch", a.launch)
        .num("start_ms", a.start_ms)
        .num("end_ms", a.end_ms)
        .num("runner_ns", a.runner_ns)
        .num("wait_ns", a.wait_ns)
        .num("exit_code", a.exit_code)
        .num("exit_signal", a.exit_signal)
        .boolean("core_dumped", a.core_dumped)
        .text("outcome", a.outcome)
        .text("message", a.message)
        .end();
  }
  p.text(attempts.done());
  JsonRows results;
  for (const ResultRow& t : rows.results) {
    results.row()
        .text("test", t.test)
        .text("outcome", t.outcome)
        .num("duration_ns", t.duration_ns)
        .num("attempts", t.attempts)
        .text("verdict", t.verdict)
        .text("message", t.message)
        .end();
  }
  p.text(results.done());
  JsonRows gemm;
  for (const GemmRow& g : rows.gemm) {
    gemm.row()
        .text("test", g.test)
        .num("attempt", g.attempt)
        .text("card", g.card)
        .num("tiles", g.tiles)
        .num("clock_hz", g.clock_hz)
        .num("span_cycles", g.span_cycles)
        .num("busy_exchange", g.busy_exchange)
        .num("busy_compute", g.busy_compute)
        .text("profile", g.profile)
        .end();
  }
  p.text(gemm.done());
  JsonRows operations;
  for (const GemmOperationRow& o : rows.gemm_operations) {
    operations.row()
        .text("test", o.test)
        .num("attempt", o.attempt)
        .text("name", o.name)
        .num("busy_cycles", o.busy_cycles)
        .end();
  }
  p.text(operations.done());
  JsonRows events;
  for (const CardEventRow& e : rows.card_events) {
    events.row()
        .num("seq", e.seq)
        .text("card", e.card)
        .text("event", e.event)
        .num("time_ms", e.time_ms)
        .text("message", e.message)
        .end();
  }
  p.text(events.done());
}

// A result that is cleared when it goes.
class PgResult {
 public:
  explicit PgResult(PGresult* result) : result_(result) {}
  ~PgResult() { PQclear(result_); }
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;
  PgResult(PgResult&&) = delete;
  PgResult& operator=(PgResult&&) = delete;
  PGresult* get() const { return result_; }
  bool ok() const {
    const ExecStatusType status = PQresultStatus(result_);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  }

 private:
  PGresult* result_;
};

// A row of a result, its values as the server's text.
class PgRow final : public QueryRow {
 public:
  explicit PgRow(PGresult* result) : result_(result) {}
  bool null(int column) const override { return PQgetisnull(result_, at, column) != 0; }
  std::string_view text(int column) const override {
    return {PQgetvalue(result_, at, column), static_cast<std::size_t>(PQgetlength(result_, at, column))};
  }
  std::int64_t num(int column) const override {
    const std::string_view value = text(column);
    std::int64_t number = 0;
    // A numeric sum comes as 12 or 12.0000; the integer part is the number.
    std::from_chars(value.data(), value.data() + value.size(), number);
    return number;
  }
  int at = 0;

 private:
  PGresult* result_;
};

void ignore_notice(void* /*unused*/, const char* /*unused*/) {}

std::string trimmed(const char* text) {
  std::string out = text != nullptr ? text : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  // libpq's messages may span lines; the store's errors are one line.
  for (char& c : out) {
    if (c == '\n') c = ' ';
  }
  return out;
}

StoreError failure_of(PGconn* conn, std::string_view what, PGresult* result) {
  const char* message = result != nullptr ? PQresultErrorMessage(result) : nullptr;
  if (message == nullptr || *message == '\0') message = PQerrorMessage(conn);
  return StoreError{"PostgreSQL store: " + std::string(what) + ": " + trimmed(message)};
}

Result<void, StoreError> exec_on(PGconn* conn, const std::string& sql) {
  PgResult result(PQexec(conn, sql.c_str()));
  if (!result.ok()) return err(failure_of(conn, sql, result.get()));
  return {};
}

// One connection to the store and the records sent on it, in pipeline
// mode: each record followed by a sync of its own, so that it is a
// transaction of its own and its error ends no other.
class Lane {
 public:
  Lane() = default;
  ~Lane() { PQfinish(conn_); }
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;
  Lane(Lane&&) = delete;
  Lane& operator=(Lane&&) = delete;

  PGconn* conn() const { return conn_; }

  Result<void, StoreError> connect(const std::string& url) {
    conn_ = PQconnectdb(url.c_str());
    if (conn_ == nullptr) return err(StoreError{"PostgreSQL store: out of memory"});
    if (PQstatus(conn_) != CONNECTION_OK) {
      // libpq's message names the host and port, never the password.
      return err(StoreError{"PostgreSQL store: cannot connect: " + trimmed(PQerrorMessage(conn_))});
    }
    PQsetNoticeProcessor(conn_, ignore_notice, nullptr);
    return exec_on(conn_, "SET synchronous_commit = off");
  }

  Result<void, StoreError> prepare() {
    PgResult prepared(PQprepare(conn_, "ingest", kIngest, kIngestParameters, nullptr));
    if (!prepared.ok()) return err(failure_of(conn_, "prepare the ingest", prepared.get()));
    return {};
  }

  Result<void, StoreError> send(const Rows& rows, std::size_t tag, const Done& done) {
    if (PQpipelineStatus(conn_) == PQ_PIPELINE_OFF && PQenterPipelineMode(conn_) != 1) {
      return err(failure_of(conn_, "enter pipeline mode", nullptr));
    }
    Parameters parameters;
    fill(rows, parameters);
    if (PQsendQueryPrepared(conn_, "ingest", static_cast<int>(parameters.count()), parameters.values(), nullptr,
                            nullptr, 0) != 1 ||
        PQpipelineSync(conn_) != 1) {
      return err(StoreError{failure_of(conn_, "send run " + rows.run.run_id, nullptr).message, tag});
    }
    pending_.push_back({tag, rows.run.complete, rows.run.run_id});
    while (pending_.size() > kInFlight) {
      if (auto collected = collect(done); !collected) return collected;
    }
    return {};
  }

  // Collects every record sent and leaves pipeline mode.
  Result<void, StoreError> drain(const Done& done) {
    while (!pending_.empty()) {
      if (auto collected = collect(done); !collected) return collected;
    }
    if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF && PQexitPipelineMode(conn_) != 1) {
      return err(failure_of(conn_, "leave pipeline mode", nullptr));
    }
    return {};
  }

 private:
  // A record sent and not yet collected.
  struct Pending {
    std::size_t tag;
    bool complete;
    std::string run_id;
  };
  // How many records may be on their way at once: enough to keep the
  // server busy while the next are read and sent, few enough that their
  // results never fill a socket's buffer.
  static constexpr std::size_t kInFlight = 64;

  // The outcome of the oldest record sent: its result, the end of its
  // query, then its sync.
  Result<void, StoreError> collect(const Done& done) {
    const Pending record = pending_.front();
    pending_.pop_front();
    std::optional<StoreError> error;
    std::optional<Stored> stored;
    for (int ends = 0;;) {
      PGresult* next = PQgetResult(conn_);
      if (next == nullptr) {
        // The end of the query's results, which its sync follows; a second
        // end in a row is a connection that broke.
        if (++ends > 1 || PQstatus(conn_) != CONNECTION_OK) {
          return err(StoreError{failure_of(conn_, "store run " + record.run_id, nullptr).message, record.tag});
        }
        continue;
      }
      ends = 0;
      PgResult result(next);
      const ExecStatusType status = PQresultStatus(next);
      if (status == PGRES_PIPELINE_SYNC) break;
      if (status == PGRES_TUPLES_OK) {
        if (PQntuples(next) == 0) {
          stored = Stored::Already;
        } else if (PQgetvalue(next, 0, 0)[0] == 't') {
          stored = Stored::New;
        } else {
          stored = record.complete ? Stored::Completed : Stored::StillIncomplete;
        }
      } else if (!error) {
        error = failure_of(conn_, "store run " + record.run_id, next);
        error->tag = record.tag;
        if (PQstatus(conn_) != CONNECTION_OK) return err(std::move(*error));
      }
    }
    if (error) return err(std::move(*error));
    if (!stored) return err(StoreError{"PostgreSQL store: store run " + record.run_id + ": no result", record.tag});
    done(record.tag, *stored);
    return {};
  }

  PGconn* conn_ = nullptr;
  std::deque<Pending> pending_;
};

class PostgresqlStore final : public Store {
 public:
  PostgresqlStore() = default;
  ~PostgresqlStore() override = default;
  PostgresqlStore(const PostgresqlStore&) = delete;
  PostgresqlStore& operator=(const PostgresqlStore&) = delete;
  PostgresqlStore(PostgresqlStore&&) = delete;
  PostgresqlStore& operator=(PostgresqlStore&&) = delete;

  Result<void, StoreError> open(const std::string& url) {
    for (std::size_t i = 0; i < kLanes; ++i) {
      lanes_.push_back(std::make_unique<Lane>());
      if (auto connected = lanes_.back()->connect(url); !connected) return connected;
      // The tables must be there before a statement on them is prepared.
      if (i == 0) {
        if (auto migrated = migrate(); !migrated) return migrated;
      }
      if (auto prepared = lanes_.back()->prepare(); !prepared) return prepared;
    }
    return {};
  }

  Result<void, StoreError> ingest(const record::Record& record, std::size_t tag, const Done& done) override {
    Lane& lane = *lanes_[next_lane_];
    next_lane_ = (next_lane_ + 1) % lanes_.size();
    return lane.send(rows_of(record), tag, done);
  }

  Result<void, StoreError> flush(const Done& done) override {
    for (const auto& lane : lanes_) {
      if (auto drained = lane->drain(done); !drained) return drained;
    }
    // A transaction with an id of its own writes a commit record, and with
    // synchronous_commit on waits until the log is on disk up to it, and
    // so every commit before it, whichever connection made it.
    if (auto began = exec("BEGIN"); !began) return began;
    if (auto set = exec("SET LOCAL synchronous_commit = on"); !set) return set;
    if (auto id = exec("SELECT txid_current()"); !id) return id;
    return exec("COMMIT");
  }

  Result<void, StoreError> query(std::string_view sql, const std::vector<std::string>& parameters,
                                 const RowSink& row) override {
    std::vector<const char*> values;
    values.reserve(parameters.size());
    for (const std::string& parameter : parameters) values.push_back(parameter.c_str());
    PgResult result(PQexecParams(conn(), std::string(sql).c_str(), static_cast<int>(values.size()), nullptr,
                                 values.data(), nullptr, nullptr, 0));
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) return err(failure_of(conn(), "run a query", result.get()));
    PgRow view(result.get());
    for (int at = 0, rows = PQntuples(result.get()); at < rows; ++at) {
      view.at = at;
      row(view);
    }
    return {};
  }

  Result<int, StoreError> schema_version() override {
    PgResult result(PQexec(conn(), "SELECT version FROM vrk_lab_schema"));
    if (!result.ok() || PQntuples(result.get()) != 1) {
      return err(failure_of(conn(), "read the schema version", result.get()));
    }
    return std::atoi(PQgetvalue(result.get(), 0, 0));
  }

 private:
  // Records go round the connections, so that the server works on several
  // at once, each its own transaction as from any other writer.
  static constexpr std::size_t kLanes = 4;

  PGconn* conn() const { return lanes_.front()->conn(); }

  Result<void, StoreError> exec(const std::string& sql) { return exec_on(conn(), sql); }
  // Ends the open transaction after an error, which is what is reported.
  void rollback() { static_cast<void>(exec("ROLLBACK")); }

  // Creates or upgrades the tables under an advisory lock, so that stores
  // opened at once wait for the first to finish.
  Result<void, StoreError> migrate() {
    if (auto begun = exec("BEGIN"); !begun) return begun;
    auto done = [&]() -> Result<void, StoreError> {
      if (auto locked = exec("SELECT pg_advisory_xact_lock(" + std::string(kSchemaLockKey) + ")"); !locked) {
        return locked;
      }
      PgResult exists(PQexec(conn(), "SELECT to_regclass('vrk_lab_schema') IS NOT NULL"));
      if (!exists.ok()) return err(failure_of(conn(), "read the schema version", exists.get()));
      int version = 0;
      if (PQgetvalue(exists.get(), 0, 0)[0] == 't') {
        auto read = schema_version();
        if (!read) return err(read.error());
        version = *read;
      } else {
        if (auto made = exec("CREATE TABLE vrk_lab_schema (version INTEGER NOT NULL)"); !made) return made;
        if (auto made = exec("INSERT INTO vrk_lab_schema (version) VALUES (0)"); !made) return made;
      }
      if (version > current_schema_version()) return err(newer_schema(version, "PostgreSQL store"));
      const auto steps = schema_steps();
      for (int step = version; step < current_schema_version(); ++step) {
        for (const std::string_view statement : steps[step]) {
          if (auto made = exec(for_dialect(statement, "BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY", ""));
              !made) {
            return made;
          }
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

  std::vector<std::unique_ptr<Lane>> lanes_;
  std::size_t next_lane_ = 0;
};

}  // namespace

Result<std::unique_ptr<Store>, StoreError> open_postgresql_store(const std::string& url) {
  auto store = std::make_unique<PostgresqlStore>();
  if (auto opened = store->open(url); !opened) return err(std::move(opened.error()));
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace vrk::lab
