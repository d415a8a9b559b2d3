// The suite's own settings: how runner output is handled, a runner's time
// limit, the file lock shared with other suite processes and the temporary
// folder. Read once from the entry's environment snapshot, on the main thread
// before anything is listed or run; read-only after that, from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "vrk/base/environment.h"
#include "vrk/result.h"

namespace vrk::e2e {

// VRK_TEST_RUNNER_OUTPUT: the runner writes to the suite's own standard
// streams (inherit, also when unset), or to pipes whose lines the suite adds
// to the test's captured output (capture).
enum class RunnerOutput { Inherit, Capture };

// VRK_RUNNER_TIMEOUT: how long a runner may live after its launch.
struct RunnerTimeout {
  std::chrono::nanoseconds limit{};
  std::string text;  // the seconds as written, for the failure message
};

struct SuiteSettings {
  RunnerOutput runner_output = RunnerOutput::Inherit;
  std::optional<RunnerTimeout> runner_timeout;  // none: no limit
  std::optional<std::string> device_lock;       // VRK_DEVICE_LOCK: the file flocked with DEVICE
  std::optional<std::string> temp_dir;          // TMPDIR, whatever its value
};

// The settings `env` gives, or the message naming the first unusable one:
// "VRK_RUNNER_TIMEOUT is `abc`, should be a positive number of seconds."
Result<SuiteSettings, std::string> read_suite_settings(const base::Environment& env);

}  // namespace vrk::e2e
