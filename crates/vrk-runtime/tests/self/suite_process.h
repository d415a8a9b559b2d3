// Test support for running a suite binary as a real process: its output,
// its exit status, and what it left running; and for reading the files and
// texts the tests compare. Used by the end-to-end tests.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrk::e2e::testing {

struct SuiteRun {
  int status = -1;  // raw wait status
  pid_t pid = 0;
  std::string out;
  std::string err;
  int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

struct SuiteOptions {
  // Added to the test's own environment; an empty value unsets the variable.
  std::map<std::string, std::string> env;
  // Called on a thread of its own with the suite's pid once it has started.
  std::function<void(pid_t)> on_start;
  // Where the suite's standard output goes instead of a pipe: a path to
  // open for writing, or "" for a closed standard output.
  std::optional<std::string> stdout_path;
};

// `settings` with every VRK_ variable of this process added as unset, for
// SuiteOptions::env: what a child then sees of them is what the test, and
// not the caller's shell, sets.
std::map<std::string, std::string> without_vrk_variables(std::map<std::string, std::string> settings = {});

// Runs `binary` with `args`, collecting both output streams, until the
// suite itself has ended (a runner it left behind does not hold this up).
// Throws std::runtime_error when it cannot be started.
SuiteRun run_suite_binary(const std::string& binary, const std::vector<std::string>& args,
                          const SuiteOptions& options = {});

// The whole content of the file at `path`; throws std::runtime_error naming
// the path and the error when it cannot be read.
std::string file_text(const std::string& path);

// The lines of `text` without their line feeds. A final line feed ends the
// last line rather than starting an empty one.
std::vector<std::string> lines_of(std::string_view text);

// A scratch folder removed with everything in it when the test ends.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::vector<std::string> files() const;

 private:
  std::string path_;
};

// Whether the process `pid`, a child of this one, has ended (it may still
// wait to be reaped).
bool has_ended(pid_t pid);

// Children of `parent` whose command name starts with "vrk-", and, when
// `variable` ("NAME=VALUE") is given, whose environment holds exactly it.
std::vector<pid_t> runner_children(pid_t parent, std::string_view variable = {});

// How many live processes have `marker` in their environment.
int processes_marked(const std::string& marker);

}  // namespace vrk::e2e::testing
