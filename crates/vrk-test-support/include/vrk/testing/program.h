// Runs a program the way the end-to-end tests need it: arguments, changes
// to its environment, standard output collected or sent elsewhere, standard
// error collected, signals sent once it says it is ready, and a limit after
// which it is killed. Any thread may run programs; each run is its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vrk/base/environment.h"

namespace vrk::testing {

// Changes to a program's environment: a value sets the variable (the empty
// text included), nullopt unsets it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Where a program's standard output goes.
struct Stdout {
  enum class Kind {
    Collected,   // a pipe read into Ran::out
    File,        // the file at `path`, created or emptied (a device such as /dev/full as it is)
    Closed,      // no descriptor 1 at all: writes fail with EBADF
    UnreadPipe,  // a pipe whose read end is closed first: writes fail with EPIPE
  };
  Kind kind = Kind::Collected;
  std::string path{};

  static Stdout collected() { return {}; }
  static Stdout file(std::string path) { return {.kind = Kind::File, .path = std::move(path)}; }
  static Stdout closed() { return {.kind = Kind::Closed}; }
  static Stdout unread_pipe() { return {.kind = Kind::UnreadPipe}; }
};

// Signals for a run: once its standard error holds `marker` (not empty)
// `count` times, each of `signals` in turn, `gap` apart.
struct Stop {
  std::string marker;
  int count = 1;
  std::vector<int> signals;
  std::chrono::milliseconds gap{300};
};

struct Program {
  std::string path;                 // the program; not looked up in PATH
  std::vector<std::string> args{};  // after argv[0], which is `path`
  // The environment the changes apply to: nullopt for this process's own at
  // the start.
  std::optional<base::Environment> environment{};
  EnvChanges env{};
  Stdout stdout_to{};
  // Called with the program's pid on a thread of its own once it has
  // started; the run returns after it has returned, and an exception it
  // throws is rethrown there. The program is not reaped before, so the pid
  // stays its own (a zombie once it has ended).
  std::function<void(pid_t)> on_start{};
  std::optional<Stop> stop{};
  // A program still running this long after its start is killed (SIGKILL)
  // and the run throws.
  std::chrono::milliseconds give_up{std::chrono::minutes(5)};
};

// How a program ended and what it wrote.
struct Ran {
  int status = 0;  // the raw wait status
  pid_t pid = 0;
  std::string out;  // empty unless standard output was collected
  std::string err;

  // The exit status; -1 when the program did not exit normally.
  int exit_code() const;
  // The signal that ended the program; 0 when it exited.
  int signal() const;
};

// Runs `program` until it has ended, reading its pipes all the while. The
// end of the program ends the run even when a process it started still
// holds its pipes; what the program wrote before its end is all there.
// Throws std::runtime_error when the program cannot be started or waited
// for, or has run past its give-up limit.
Ran run_program(const Program& program);

}  // namespace vrk::testing
