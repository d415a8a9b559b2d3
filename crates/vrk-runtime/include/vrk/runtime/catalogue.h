// What hardware_e2e.cpp gives the rest of the project: the catalogue the
// harness runs, and beside it each test's launches, for the benchmarks and the
// suite's own tests.
// All are in catalogue order (ascending name), which is the order a run on
// one thread takes. Any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vrk/harness.h"
#include "vrk/result.h"
#include "vrk/runtime/launches.h"
#include "vrk/runtime/supervisor.h"

namespace vrk::e2e {

// The eighteen entries, constant for the life of the process. Each runs its
// body with the context the harness is given (EntryHooks::context), which
// must be the program's RunnerSupervisor.
std::span<const harness::TestEntry> catalogue();

// One test's launches, in the order its body makes them.
struct TestLaunches {
  std::string_view test;
  std::vector<Launch> launches;
};

// Every test's launches, the GEMM test writing its profile to `profile_path`.
std::vector<TestLaunches> suite_launches(const std::string& profile_path);

}  // namespace vrk::e2e
