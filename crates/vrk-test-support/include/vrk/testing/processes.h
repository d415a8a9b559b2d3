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

namespace vrk::testing {

// A process as /proc/<pid>/stat shows it.
struct ProcessStat {
  pid_t pid = 0;
  std::string name;  // the command name, at most 15 bytes
  char state = '?';  // R, S, D, Z, ...
  pid_t parent = 0;
  // In clock ticks since boot: with the pid, it tells a process from a
  // later one given the same pid.
  std::uint64_t start_time = 0;
};

// The process `pid`; nullopt once it has gone.
std::optional<ProcessStat> process_stat(pid_t pid);

// Whether the process `pid` has ended: gone, or a zombie not yet reaped.
bool has_ended(pid_t pid);

// Whether the process `pid` (a child of this process or not) ends within
// `limit`, woken by its end through a pidfd: true at once when it has ended
// already or is gone. The pid must still be that process's: a child not yet
// reaped, or one seen alive just before. Throws std::runtime_error when no
// pidfd can be had for a process that is there.
bool ends_within(pid_t pid, std::chrono::nanoseconds limit);

// The children of `parent` started by any of its threads, zombies included.
// A child given as alive was still alive once all of them had started, so
// two children of which one starts only after the other has ended are
// never both given as alive.
std::vector<ProcessStat> children_of(pid_t parent);

// Whether the environment of `pid` holds exactly the entry `entry`
// ("NAME=VALUE"); false once the process has gone.
bool environment_holds(pid_t pid, std::string_view entry);

// How many live processes have `marker` anywhere in their environment.
int processes_marked(std::string_view marker);

// What each open descriptor of `pid` names, by number: paths, or texts such
// as "pipe:[1234]"; empty once the process has gone.
std::map<int, std::string> open_files(pid_t pid);

}  // namespace vrk::testing
