// Processes as /proc shows them: one process's stat line, the children of a
// process, every process of the host, the environment a process started
// with. Reads /proc only, and gives "gone" for a process that has ended and
// been reaped meanwhile; any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vrk::base {

// A process as /proc/<pid>/stat shows it.
struct ProcessStat {
  pid_t pid = 0;
  std::string name;  // the command name, at most 15 bytes
  char state = '?';  // R, S, D, Z, ...
  pid_t parent = 0;
  pid_t group = 0;    // its process group
  pid_t session = 0;  // its session
  // In clock ticks since boot: with the pid, it tells a process from a
  // later one given the same pid.
  std::uint64_t start_time = 0;
};

// The process `pid`; nullopt once it has gone.
std::optional<ProcessStat> process_stat(pid_t pid);

// The pids of the children of `parent`, as its threads' lists give them,
// zombies included; empty once it has gone.
std::vector<pid_t> child_pids(pid_t parent);

// The same for a single-threaded process, in one read.
std::vector<pid_t> child_pids_of_single_thread(pid_t parent);

// The children of `parent` started by any of its threads (or taken on as
// its subreaper), zombies included. A child given as alive was still alive
// once all of them had started, so two children of which one starts only
// after the other has ended are never both given as alive.
std::vector<ProcessStat> children_of(pid_t parent);

// The pid of every process of the host now (of this PID namespace's /proc).
std::vector<pid_t> all_pids();

// The "NAME=value" entries `pid` started with; empty once it has gone or
// when it may not be read.
std::vector<std::string> process_environment(pid_t pid);

}  // namespace vrk::base
