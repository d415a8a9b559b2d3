// The store's schema, one list of statements per version. A step once
// released is never changed: a change to the tables is a new step.
#include "schema.h"

namespace vrk::lab {
namespace {

// Version 1: a run and what it holds. Every table of a run's lines is keyed
// by the run and the line's own natural key, so that a record ingested
// again adds nothing twice, and is stored in that key's order (SQLite: WITHOUT
// ROWID), so that a run's lines are together and each table is one tree: a
// record's transaction writes few pages. Queries over a window of nights
// read runs, a few hundred thousand rows a year, whole.
constexpr std::string_view kVersion1[] = {
    "CREATE TABLE runs ("
    " id {ID},"
    " run_id TEXT NOT NULL UNIQUE,"
    " format INTEGER NOT NULL,"
    " host TEXT NOT NULL,"
    " host_source TEXT NOT NULL,"
    " build_id TEXT NOT NULL,"
    " build_commit TEXT,"
    " build_dirty BOOLEAN,"
    " program TEXT NOT NULL,"
    " start_time TEXT NOT NULL,"
    " start_ms BIGINT NOT NULL,"
    " night TEXT NOT NULL,"
    " selection TEXT NOT NULL,"
    " settings TEXT NOT NULL,"
    " variables TEXT NOT NULL,"
    " complete BOOLEAN NOT NULL,"
    " end_ms BIGINT,"
    " duration_ns BIGINT,"
    " passed BIGINT, failed BIGINT, ignored BIGINT, not_run BIGINT, filtered_out BIGINT,"
    " stop_signal TEXT)",
    "CREATE TABLE run_cards ("
    " run BIGINT NOT NULL REFERENCES runs (id),"
    " position INTEGER NOT NULL,"
    " card TEXT NOT NULL,"
    " PRIMARY KEY (run, position)){KEYED}",
    "CREATE TABLE attempts ("
    " run BIGINT NOT NULL REFERENCES runs (id),"
    " test TEXT NOT NULL,"
    " attempt INTEGER NOT NULL,"
    " card TEXT,"
    " runner TEXT,"
    " launch TEXT,"
    " start_ms BIGINT NOT NULL,"
    " end_ms BIGINT NOT NULL,"
    " runner_ns BIGINT NOT NULL,"
    " wait_ns BIGINT NOT NULL,"
    " exit_code INTEGER,"
    " exit_signal INTEGER,"
    " core_dumped BOOLEAN,"
    " outcome TEXT NOT NULL,"
    " message TEXT,"
    " PRIMARY KEY (run, test, attempt)){KEYED}",
    "CREATE TABLE results ("
    " run BIGINT NOT NULL REFERENCES runs (id),"
    " test TEXT NOT NULL,"
    " outcome TEXT NOT NULL,"
    " duration_ns BIGINT NOT NULL,"
    " attempts INTEGER NOT NULL,"
    " verdict TEXT,"
    " message TEXT,"
    " PRIMARY KEY (run, test)){KEYED}",
    "CREATE TABLE gemm ("
    " run BIGINT NOT NULL REFERENCES runs (id),"
    " test TEXT NOT NULL,"
    " attempt INTEGER NOT NULL,"
    " card TEXT,"
    " tiles BIGINT NOT NULL,"
    " clock_hz BIGINT NOT NULL,"
    " span_cycles BIGINT NOT NULL,"
    " busy_exchange BIGINT NOT NULL,"
    " busy_compute BIGINT NOT NULL,"
    " profile TEXT,"
    " PRIMARY KEY (run, test, attempt)){KEYED}",
    "CREATE TABLE gemm_operations ("
    " run BIGINT NOT NULL REFERENCES runs (id),"
    " test TEXT NOT NULL,"
    " attempt INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " busy_cycles BIGINT NOT NULL,"
    " PRIMARY KEY (run, test, attempt, name)){KEYED}",
    "CREATE TABLE card_events ("
    " run BIGINT NOT NULL REFERENCES runs (id),"
    " seq INTEGER NOT NULL,"
    " card TEXT NOT NULL,"
    " event TEXT NOT NULL,"
    " time_ms BIGINT NOT NULL,"
    " message TEXT NOT NULL,"
    " PRIMARY KEY (run, seq)){KEYED}",
};

constexpr std::span<const std::string_view> kSteps[] = {kVersion1};

}  // namespace

std::span<const std::span<const std::string_view>> schema_steps() { return kSteps; }

int current_schema_version() { return static_cast<int>(std::size(kSteps)); }

std::string for_dialect(std::string_view statement, std::string_view id, std::string_view keyed) {
  std::string out(statement);
  if (const std::size_t at = out.find("{ID}"); at != std::string::npos) out.replace(at, 4, id);
  if (const std::size_t at = out.find("{KEYED}"); at != std::string::npos) out.replace(at, 7, keyed);
  return out;
}

}  // namespace vrk::lab
