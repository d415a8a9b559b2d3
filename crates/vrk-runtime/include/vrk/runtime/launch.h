// The runner launch every hardware test shares: the four runners and their
// paths, the launch itself, the host-runner shortcut and the success check.
// Test threads call these while they hold the device lock; a failure throws
// through vrk::harness::fail and unwinds the body.
#pragma once

#include <chrono>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "vrk/contract.h"
#include "vrk/runtime/supervisor.h"

namespace vrk::e2e {

// The four runner executables of the stack, as the runner contract names them.
using contract::Runner;

// The executable's file name: "vrk-hardware-e2e", "vrk-host-e2e",
// "vrk-randomized-e2e" or "vrk-gemm-e2e".
inline std::string_view runner_name(Runner runner) { return contract::executable(runner); }

// The folder of the runner executables, fixed when a suite program is built:
// every program that runs the suite defines it once, generated from
// runner_dir.cpp.in with that program's folder, and hands it to its
// RunnerSupervisor.
extern const char kRunnerDir[];

// The absolute path of `runner` in `dir`.
std::string runner_path(std::string_view dir, Runner runner);

// A variable set for a runner on top of the suite's own environment.
struct EnvPair {
  std::string name;
  std::string value;
};

// How a runner ended, as waitpid reports it.
struct ExitStatus {
  int raw = 0;
  // VRK_RUNNER_TIMEOUT as written, when the runner outlived it and was ended.
  std::optional<std::string> timed_out_after{};
  // The card the runner ran on, when the host's cards have ids.
  std::optional<std::string> card{};
  // CPU time of the runner's tree and of its keeper's work for it.
  std::chrono::nanoseconds cpu{};
  // Exited 0 without having timed out.
  bool success() const;
};

// The line a test's output gets when its runner left processes behind:
// "ended 2 processes the runner left behind: 4242 (sleep), 4250 (helper)\n".
std::string leftovers_line(std::span<const Leftover> leftovers);

// "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
std::string status_text(const ExitStatus& status);

// Starts the runner at `path` through the guard's supervisor, with no
// arguments, the suite's environment plus `environment` (a pair replaces an
// inherited variable of the same name), the suite's working directory and
// standard streams, under the supervisor's keeper, and waits until its whole
// tree of processes has ended: what it left behind is ended and named in the
// test's output by leftovers_line(). On a card with an id, VRK_CARD
// is set to it ahead of `environment`, and from the test's second attempt
// on VRK_ATTEMPT to its number after that. Fails the test with "<launch_text>: "
// and the error's vrk::base::os_error_text (then " (card <id>)" on such a
// card) when it cannot be started or waited for. With runner output captured, the runner's
// standard streams are pipes whose lines go to the harness's child_output as
// they come, and a runner that did not succeed adds its reproduce line to
// the test's captured output. With a runner timeout, a runner alive that
// long after its start gets SIGTERM, and SIGKILL kKillGrace later.
ExitStatus launch(const DeviceGuard& guard, const char* path, std::span<const EnvPair> environment,
                  std::string_view launch_text, std::source_location where = std::source_location::current());

// The launch text of every host runner launch.
inline constexpr std::string_view kHostLaunchText = "launch host exchange test runner";

// launch() of the host transfer runner with kHostLaunchText.
ExitStatus host_test(const DeviceGuard& guard, std::span<const EnvPair> environment,
                     std::source_location where = std::source_location::current());

// Returns when `status` is a success; otherwise fails the test with
// hardware capability "<capability>" failed with <status text>, the
// capability in double quotes with a backslash before every double quote or
// backslash inside it, followed by ": runner timed out after <N> s" when the
// runner ran out of time, then by " (card <id>)" when it ran on such a card.
void require_success(std::string_view capability, ExitStatus status,
                     std::source_location where = std::source_location::current());

}  // namespace vrk::e2e
