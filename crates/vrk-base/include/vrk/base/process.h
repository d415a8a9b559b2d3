// Starting a child program and waiting for it, for tests and benchmarks
// that run real programs. The child gets every signal back at its default
// disposition and nothing blocked, whatever the caller ignores. Any thread;
// a child is waited for by one thread.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "vrk/base/environment.h"
#include "vrk/result.h"

namespace vrk::base {

// posix_spawn attributes that start the child with every signal at its
// default disposition (a caller may ignore SIGPIPE; its child must not
// inherit that) and nothing blocked. status() is 0, or the errno of the
// call that failed, in which case get() must not be used.
class SpawnAttributes {
 public:
  SpawnAttributes();
  ~SpawnAttributes();
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  int status() const { return status_; }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  // Zeroed first; posix_spawnattr_init then sets it up (declared first).
  posix_spawnattr_t attr_{};
  int init_status_;
  int status_;
};

// posix_spawn file actions, empty until redirect() adds some.
class SpawnFileActions {
 public:
  SpawnFileActions();
  ~SpawnFileActions();
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;

  // `fd` becomes the child's descriptor `target`: 0, or an errno.
  int redirect(int fd, int target);
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  // Zeroed first; posix_spawn_file_actions_init then sets it up.
  posix_spawn_file_actions_t actions_{};
  int status_;
};

struct Command {
  std::string path;               // the program; not looked up in PATH
  std::vector<std::string> args;  // after argv[0], which is `path`
  // The child's whole environment; nullopt: the caller's own environment.
  std::optional<Environment> environment;
  // Descriptors that become the child's standard output and error; -1
  // leaves the caller's.
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// Starts `command`: the child's pid, or the errno posix_spawn gave.
Result<pid_t, int> spawn(const Command& command);

// Waits for `pid` to end, retrying on interruption: the raw wait status, or
// the errno of waitpid.
Result<int, int> wait_status(pid_t pid);

// spawn, then wait_status.
Result<int, int> run(const Command& command);

}  // namespace vrk::base
