// Processes as /proc shows them, for tests that watch what a program under
// test starts and leaves behind: its children, whether a process has ended
// (or waiting until it does), what environment and files a process has.
// Reads /proc and pidfds only; any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vrk/base/proc.h"

namespace vrk::testing {

// A process as /proc/<pid>/stat shows it, and the process `pid` (nullopt
// once it has gone): the base library's.
using base::process_stat;
using base::ProcessStat;

// Whether the process `pid` has ended: gone, or a zombie not yet reaped.
bool has_ended(pid_t pid);

// Whether the process `pid` (a child of this process or not) ends within
// `limit`, woken by its end through a pidfd: true at once when it has ended
// already or is gone. The pid must still be that process's: a child not yet
// reaped, or one seen alive just before. Throws std::runtime_error when no
// pidfd can be had for a process that is there.
bool ends_within(pid_t pid, std::chrono::nanoseconds limit);

// The children of `parent` started by any of its threads, zombies included:
// the base library's.
using base::children_of;

// Whether the environment of `pid` holds exactly the entry `entry`
// ("NAME=VALUE"); false once the process has gone.
bool environment_holds(pid_t pid, std::string_view entry);

// How many live processes have `marker` anywhere in their environment.
int processes_marked(std::string_view marker);

// What each open descriptor of `pid` names, by number: paths, or texts such
// as "pipe:[1234]"; empty once the process has gone.
std::map<int, std::string> open_files(pid_t pid);

}  // namespace vrk::testing
