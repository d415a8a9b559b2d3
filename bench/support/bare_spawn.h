// The baselines' process start: posix_spawn and waitpid of a program with a
// prepared environment and nothing else around them, for the benchmarks of
// the suite and of vrk-profile. On the base library, which a benchmark that
// includes it links. Any thread may use these; nothing is shared.
//
// Not vrk/base/process.h's spawn, which resets every signal disposition in
// the child (some sixty sigaction calls before the exec) and builds the
// child's argument and environment blocks anew for every start. The suite's
// launch does both, and its figure is to show what that costs against a
// bare start; and the programs timed here as whole processes (the suite, the
// bare launch loop, a hello-world) all get the same bare start, so that
// their ratios are what the programs themselves cost.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vrk/base/environment.h"
#include "vrk/base/os_error.h"
#include "vrk/base/process.h"

namespace vrk::bench {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A child's environment block built once, before anything is timed: this
// process's environment with each pair replacing or adding a variable, as
// the suite builds it.
class Environment {
 public:
  explicit Environment(const Pairs& pairs = {}) {
    base::Environment environment = base::Environment::of_process();
    for (const auto& [name, value] : pairs) environment = environment.with(name, value);
    entries_ = environment.entries();
    for (std::string& entry : entries_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
  }
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;
  Environment(Environment&&) = default;
  Environment& operator=(Environment&&) = default;
  ~Environment() = default;

  char* const* get() const { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

// Standard output and error of the child on /dev/null: the benchmark's own
// standard output carries its report.
class Quiet {
 public:
  Quiet() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions_, 1, 2);
  }
  ~Quiet() { posix_spawn_file_actions_destroy(&actions_); }
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;

  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};  // set up by the constructor's init
};

// Starts `path` with `args` (argv without the program path, which comes
// first) and `envp`, waits for it and returns its wait status. Throws
// std::runtime_error when it cannot be started or waited for.
inline int spawn_and_wait(const char* path, const std::vector<const char*>& args, char* const* envp,
                          const posix_spawn_file_actions_t* actions = nullptr) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path));
  for (const char* arg : args) argv.push_back(const_cast<char*>(arg));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (const int rc = posix_spawn(&pid, path, actions, nullptr, argv.data(), envp); rc != 0) {
    throw std::runtime_error(std::string("cannot start ") + path + ": " + base::os_error_text(rc));
  }
  const auto status = base::wait_status(pid);
  if (!status) {
    throw std::runtime_error(std::string("cannot wait for ") + path + ": " + base::os_error_text(status.error()));
  }
  return *status;
}

inline bool succeeded(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace vrk::bench
