// The lab's answers' queries; see answer_queries.h.
#include "answer_queries.h"

namespace vrk::lab {

// Per card, build and test: attempts, failures, failures that then passed
// on another card in the same run (looked up by the attempts' key only for
// a failure), passes and their runner time, the first night.
const std::string_view kCellsQuery =
    "SELECT r.host, a.card, r.build_id, a.test, count(*),"
    " sum(CASE WHEN a.outcome = 'failed' THEN 1 ELSE 0 END),"
    " sum(CASE WHEN a.outcome <> 'failed' THEN 0"
    " WHEN EXISTS (SELECT 1 FROM attempts p WHERE p.run = a.run AND p.test = a.test AND p.attempt > a.attempt"
    " AND p.outcome = 'passed' AND p.card <> a.card) THEN 1 ELSE 0 END),"
    " sum(CASE WHEN a.outcome = 'passed' THEN 1 ELSE 0 END),"
    " sum(CASE WHEN a.outcome = 'passed' THEN a.runner_ns ELSE 0 END),"
    " min(r.night)"
    " FROM runs r JOIN attempts a ON a.run = r.id"
    " WHERE r.night >= $1 AND r.night <= $2 AND a.card IS NOT NULL AND a.outcome IN ('passed', 'failed')"
    " GROUP BY r.host, a.card, r.build_id, a.test";

// Per card: the runs that listed it, and its place in their lists.
const std::string_view kCardRunsQuery =
    "SELECT r.host, c.card, count(*), min(c.position)"
    " FROM runs r JOIN run_cards c ON c.run = r.id"
    " WHERE r.night >= $1 AND r.night <= $2"
    " GROUP BY r.host, c.card";

// One row per passed attempt, with no grouping, so the spread between runs survives for the slow
// rule. fetch_timings reads columns by position: the order here must stay the same as in
// kSpansQuery, with the measured value last.
const std::string_view kTimingsQuery =
    "SELECT r.host, a.card, r.build_id, a.test, r.id, r.start_ms, r.night, a.runner_ns"
    " FROM runs r JOIN attempts a ON a.run = r.id"
    " WHERE r.night >= $1 AND r.night <= $2 AND a.card IS NOT NULL AND a.outcome = 'passed'";

// Same eight columns as kTimingsQuery with cycles in place of nanoseconds, which lets one fetch
// function serve both. No outcome is tested here, so spans count whatever became of the attempt.
const std::string_view kSpansQuery =
    "SELECT r.host, g.card, r.build_id, g.test, r.id, r.start_ms, r.night, g.span_cycles"
    " FROM runs r JOIN gemm g ON g.run = r.id"
    " WHERE r.night >= $1 AND r.night <= $2 AND g.card IS NOT NULL";

namespace {

// The order binds since to $1 and until to $2. Both ends are compared as text, which works because
// YYYY-MM-DD sorts by date.
std::vector<std::string> parameters(const Window& window) { return {window.since, window.until}; }

}  // namespace

// Each grouped row becomes one Cell, so a host, card, build and test occur together at most once.
// broken_builds relies on this when it counts cells as cards.
Result<std::vector<Cell>, StoreError> fetch_cells(Store& store, const Window& window) {
  std::vector<Cell> cells;
  // Columns are taken by their place in the SELECT list; moving one there means renumbering here.
  // The texts are copied, so the cells own them.
  auto done = store.query(kCellsQuery, parameters(window), [&](const QueryRow& row) {
    cells.push_back({.card = {std::string(row.text(0)), std::string(row.text(1))},
                     .build = std::string(row.text(2)),
                     .test = std::string(row.text(3)),
                     .attempts = row.num(4),
                     .failed = row.num(5),
                     .moved = row.num(6),
                     .passed = row.num(7),
                     .runner_ns = row.num(8),
                     .first_night = std::string(row.text(9))});
  });
  // Rows gathered before a failure are dropped, so a caller gets the full window or an error.
  if (!done) return err(std::move(done.error()));
  return cells;
}

// Lists cards by the runs that named them, whether or not they have attempts; card_answers uses
// this to show cards that have no cells.
Result<std::vector<CardRuns>, StoreError> fetch_card_runs(Store& store, const Window& window) {
  std::vector<CardRuns> runs;
  auto done = store.query(kCardRunsQuery, parameters(window), [&](const QueryRow& row) {
    runs.push_back(
        {.card = {std::string(row.text(0)), std::string(row.text(1))}, .runs = row.num(2), .position = row.num(3)});
  });
  if (!done) return err(std::move(done.error()));
  return runs;
}

// `query` must yield the columns of kTimingsQuery or kSpansQuery. The rows hold views of texts
// kept by the Timings, so they must not be used after it is gone.
Result<Timings, StoreError> fetch_timings(Store& store, const Window& window, std::string_view query) {
  Timings timings;
  auto done = store.query(query, parameters(window), [&](const QueryRow& row) {
    // The second argument of keep picks the column's slot for its latest text. It matches the
    // column number, so a host is compared with the previous host and not with a card.
    timings.rows.push_back({.host = timings.keep(row.text(0), 0),
                            .card = timings.keep(row.text(1), 1),
                            .build = timings.keep(row.text(2), 2),
                            .test = timings.keep(row.text(3), 3),
                            .night = timings.keep(row.text(6), 6),
                            .run = row.num(4),
                            .start_ms = row.num(5),
                            .value = row.num(7)});
  });
  if (!done) return err(std::move(done.error()));
  return timings;
}

}  // namespace vrk::lab
