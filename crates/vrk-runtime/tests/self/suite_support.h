// What the suite's own tests need beyond vrk-test-support: a child kept
// from the caller's VRK_ settings, and the runners a suite started. Reads
// this process's environment and /proc; any thread.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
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

// What each open descriptor of the first runner of `suite` seen to settle
// names, by number, read once two looks 50 ms apart agree, past the runner's
// start, where the loader and a sanitizer's runtime hold files of the
// runner's own for a moment; empty when none was seen within a few seconds.
std::map<int, std::string> settled_runner_files(pid_t suite);

// The settled descriptors of a probe runner that the probe suite starts on
// one card locked by the file `lock`, as settled_runner_files() gives them;
// throws when the run fails or its runner is not seen.
std::map<int, std::string> files_of_a_locked_runner(const std::string& lock);

// The runners of `parent` still running, and when `variable` ("NAME=VALUE")
// is given, only those whose environment holds exactly it.
std::vector<pid_t> runner_children(pid_t parent, std::string_view variable = {});

// Whether the processes `seen`, one after another, were all alive at once:
// each but the last still the same live process once the last was seen. A
// runner that ended before the next started on its card is seen in turn, not
// beside it, by a sampler that looks at one suite after another.
bool alive_together(const std::vector<vrk::testing::ProcessStat>& seen);

}  // namespace vrk::e2e::testing
