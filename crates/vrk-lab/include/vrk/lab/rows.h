// A record as the rows of the store's tables (schema.h): what ingest writes
// into either store, and what the speed figures import as CSV to compare
// with, so both hold the same rows. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vrk/record.h"

namespace vrk::lab {

// The runs table, without its id, which the store gives.
struct RunRow {
  std::string run_id{};
  std::int64_t format = 0;
  std::string host{};
  std::string host_source{};
  std::string build_id{};
  std::optional<std::string> build_commit{};
  std::optional<bool> build_dirty{};
  std::string program{};
  std::string start_time{};  // as recorded
  std::int64_t start_ms = 0;
  std::string night{};      // the UTC date of the start, YYYY-MM-DD
  std::string selection{};  // JSON, as the record has it
  std::string settings{};   // JSON object
  std::string variables{};  // JSON object
  bool complete = false;
  std::optional<std::int64_t> end_ms{};
  std::optional<std::int64_t> duration_ns{};
  std::optional<std::int64_t> passed{}, failed{}, ignored{}, not_run{}, filtered_out{};
  std::optional<std::string> stop_signal{};
};

struct CardRow {
  std::int64_t position = 0;  // in the header's order, from 0
  std::string card{};
};

struct AttemptRow {
  std::string test{};
  std::int64_t attempt = 0;
  std::optional<std::string> card{};
  std::optional<std::string> runner{};
  std::optional<std::string> launch{};
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::int64_t runner_ns = 0;
  std::int64_t wait_ns = 0;
  std::optional<std::int64_t> exit_code{};
  std::optional<std::int64_t> exit_signal{};
  std::optional<bool> core_dumped{};
  std::string outcome{};
  std::optional<std::string> message{};
};

struct ResultRow {
  std::string test{};
  std::string outcome{};
  std::int64_t duration_ns = 0;
  std::int64_t attempts = 0;
  std::optional<std::string> verdict{};
  std::optional<std::string> message{};
};

struct GemmRow {
  std::string test{};
  std::int64_t attempt = 0;
  std::optional<std::string> card{};
  std::int64_t tiles = 0, clock_hz = 0, span_cycles = 0, busy_exchange = 0, busy_compute = 0;
  std::optional<std::string> profile{};
};

struct GemmOperationRow {
  std::string test{};
  std::int64_t attempt = 0;
  std::string name{};
  std::int64_t busy_cycles = 0;
};

struct CardEventRow {
  std::int64_t seq = 0;  // in record order, from 0
  std::string card{};
  std::string event{};
  std::int64_t time_ms = 0;
  std::string message{};
};

struct Rows {
  RunRow run{};
  std::vector<CardRow> cards{};
  std::vector<AttemptRow> attempts{};
  std::vector<ResultRow> results{};
  std::vector<GemmRow> gemm{};
  std::vector<GemmOperationRow> gemm_operations{};
  std::vector<CardEventRow> card_events{};
};

// The rows of `record`, which read_record accepted (its times are valid).
Rows rows_of(const record::Record& record);

// The tables in the order a record's rows go in, each with its columns in
// the order of the CSV that append_csv writes (the run's id first).
struct TableColumns {
  const char* table;
  const char* columns;
};
extern const TableColumns kTables[7];

// Appends the rows to seven CSV texts, one per table of kTables (RFC 4180:
// every text quoted, empty unquoted for NULL, booleans as 0 and 1), with
// `run` as the run's id.
void append_csv(const Rows& rows, std::int64_t run, std::string (&csv)[7]);

}  // namespace vrk::lab
