// What the suite's own tests need beyond vrk-test-support: a child kept
// from the caller's VRK_ settings, and the runners a suite started. Reads
// this process's environment and /proc; any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>
#include <vector>

#include "vrk/testing/processes.h"
#include "vrk/testing/program.h"

namespace vrk::e2e::testing {

// `settings` with every VRK_ variable of this process it does not name
// added as unset: what a child then sees of them is what the test, and not
// the caller's shell, sets.
vrk::testing::EnvChanges without_vrk_variables(vrk::testing::EnvChanges settings = {});

// The runners a suite `parent` started: the children of its runner keeper
// (and any child of its own) whose command names start with "vrk-"),
// zombies included: a runner counts until it is reaped.
std::vector<vrk::testing::ProcessStat> runners_of(pid_t parent);

// The runner keeper of `parent`, when it has started one.
std::optional<vrk::testing::ProcessStat> keeper_of(pid_t parent);

// The runners of `parent` still running, and when `variable` ("NAME=VALUE")
// is given, only those whose environment holds exactly it.
std::vector<pid_t> runner_children(pid_t parent, std::string_view variable = {});

}  // namespace vrk::e2e::testing
