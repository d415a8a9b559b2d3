// What the suite's own tests need beyond vrk-test-support: a child kept
// from the caller's VRK_ settings, and the runners among a suite's
// children. Reads this process's environment and /proc; any thread.
#pragma once

#include <sys/types.h>

#include <string_view>
#include <vector>

#include "vrk/testing/processes.h"
#include "vrk/testing/program.h"

namespace vrk::e2e::testing {

// `settings` with every VRK_ variable of this process it does not name
// added as unset: what a child then sees of them is what the test, and not
// the caller's shell, sets.
vrk::testing::EnvChanges without_vrk_variables(vrk::testing::EnvChanges settings = {});

// The runners among the children of `parent` (command names starting with
// "vrk-"), zombies included: a runner counts until it is reaped.
std::vector<vrk::testing::ProcessStat> runners_of(pid_t parent);

// The runners of `parent` still running, and when `variable` ("NAME=VALUE")
// is given, only those whose environment holds exactly it.
std::vector<pid_t> runner_children(pid_t parent, std::string_view variable = {});

// Whether the processes `seen`, one after another, were all alive at once:
// each but the last still the same live process once the last was seen. A
// runner that ended before the next started on its card is seen in turn, not
// beside it, by a sampler that looks at one suite after another.
bool alive_together(const std::vector<vrk::testing::ProcessStat>& seen);

}  // namespace vrk::e2e::testing
