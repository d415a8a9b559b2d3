// The bare launch loop of the suite benchmark, a static program of its own so
// that, like the suite, it pays for starting one process. Single-threaded.
//
// Arguments: for each launch a program path (it starts with "/") followed by
// the NAME=VALUE pairs added to this program's environment for it. Each
// program is started with posix_spawn and waited for, one after another; a
// VRK_PROFILE_OUTPUT file is removed once its launch ended. Exit status 0 when
// every launch succeeded, 1 at the first that did not.
//
// As bare as a loop can be, being the baseline: a bare posix_spawn with
// pointers into its own environment and arguments, not vrk/base/process.h's
// spawn, which resets every signal disposition in the child and copies the
// environment for every start (see bare_spawn.h); only the wait is the
// base's, which is waitpid retried on interruption and nothing more.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <string_view>
#include <vector>

#include "vrk/base/process.h"

namespace {

constexpr std::string_view kProfileOutput = "VRK_PROFILE_OUTPUT=";

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

int launch_all(int argc, char** argv) {
  std::vector<char*> envp;
  for (int i = 1; i < argc;) {
    char* program = argv[i++];
    const int first_pair = i;
    while (i < argc && argv[i][0] != '/') ++i;
    const char* profile = nullptr;
    envp.clear();
    for (char** entry = environ; *entry != nullptr; ++entry) {
      bool replaced = false;
      for (int pair = first_pair; pair < i && !replaced; ++pair) replaced = name_of(argv[pair]) == name_of(*entry);
      if (!replaced) envp.push_back(*entry);
    }
    for (int pair = first_pair; pair < i; ++pair) {
      envp.push_back(argv[pair]);
      if (std::string_view(argv[pair]).starts_with(kProfileOutput)) profile = argv[pair] + kProfileOutput.size();
    }
    envp.push_back(nullptr);

    char* child_argv[] = {program, nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program, nullptr, nullptr, child_argv, envp.data()) != 0) return 1;
    const auto status = vrk::base::wait_status(pid);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return 1;
    if (profile != nullptr && unlink(profile) != 0) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return launch_all(argc, argv);
  } catch (const std::exception&) {
    // Out of memory, say: a failed run like any other.
    return 1;
  }
}
