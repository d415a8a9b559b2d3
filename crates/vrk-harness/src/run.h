// The run loop: starts selected tests on their own threads, up to a limit at
// a time, hands every event to the report format and keeps the run state.
// run_tests is called on the harness's main thread; test threads only run
// their test and hand one completed test back.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "report.h"
#include "settings.h"
#include "vrk/harness.h"

namespace vrk::harness {

// Knobs that only tests of the harness turn.
struct RunHooks {
  // How long a test runs before the long-running warning (several threads);
  // the warning names it in whole seconds.
  std::chrono::nanoseconds warn_period = std::chrono::seconds(60);
};

inline constexpr std::size_t kDefaultStackSize = 2 * 1024 * 1024;

struct RunPlan {
  const Settings* settings = nullptr;
  std::vector<TestEntry> tests;  // selected and ordered
  std::size_t filtered_out = 0;
  std::optional<std::uint64_t> shuffle_seed;
  std::size_t concurrency = 1;
  std::chrono::steady_clock::time_point start;  // taken before selection
  std::size_t stack_size = kDefaultStackSize;   // of each test thread
  bool backtraces = false;                      // failure reports carry one
};

struct RunError {
  enum class Kind : std::uint8_t {
    Io,     // writing a report or the log file failed: `io`
    Fatal,  // the harness cannot go on: `message`, for a main-thread report
  };
  Kind kind = Kind::Io;
  IoError io;
  std::string message;
};

struct RunOutcome {
  bool success = false;
  // Fail fast left tests running; the process must end without waiting.
  bool tests_left_running = false;
};

// Runs the plan, reporting through `formatter` and `log` (may be null).
Result<RunOutcome, RunError> run_tests(const RunPlan& plan, Formatter& formatter, LogFile* log,
                                       const RunHooks& hooks = {});

// The stack size of test threads: the VRK_TEST_MIN_STACK byte count, else
// 2 MiB (also when the setting is no number), raised to the system's minimum
// and rounded up to whole pages.
std::size_t test_stack_size(const EnvLookup& env);

}  // namespace vrk::harness
