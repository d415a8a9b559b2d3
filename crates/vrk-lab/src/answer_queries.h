// The queries behind the lab's answers, one pass each over the window's
// runs and their lines, joined on the tables' keys: the store needs no index
// of its own for them. Each takes $1 and $2, the window's first and last
// night (YYYY-MM-DD, as runs.night holds them), and reads in both stores.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vrk/lab/answers.h"
#include "vrk/lab/store.h"
#include "vrk/result.h"

namespace vrk::lab {

struct Window {
  std::string since;  // first night, inclusive
  std::string until;  // last night, inclusive
};

// The SQL of each query, for --explain.
extern const std::string_view kCellsQuery;
extern const std::string_view kCardRunsQuery;
extern const std::string_view kTimingsQuery;
extern const std::string_view kSpansQuery;

Result<std::vector<Cell>, StoreError> fetch_cells(Store& store, const Window& window);
Result<std::vector<CardRuns>, StoreError> fetch_card_runs(Store& store, const Window& window);
// The passed attempts' runner times, or the GEMM spans.
Result<Timings, StoreError> fetch_timings(Store& store, const Window& window, std::string_view query);

}  // namespace vrk::lab
