// The machinery every hardware test shares: the device lock, the runner
// launch, the host-runner shortcut and the success check. Test threads call
// these; a failure throws through vrk::harness::fail and unwinds the body.
#pragma once

#include <initializer_list>
#include <mutex>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

namespace vrk::e2e {

// Absolute paths of the runner executables, fixed when the suite is built.
#ifndef VRK_RUNNER_DIR
#error "VRK_RUNNER_DIR must name the folder of the runner executables"
#endif
inline constexpr const char* kHardwareRunner = VRK_RUNNER_DIR "/vrk-hardware-e2e";
inline constexpr const char* kHostRunner = VRK_RUNNER_DIR "/vrk-host-e2e";
inline constexpr const char* kRandomizedRunner = VRK_RUNNER_DIR "/vrk-randomized-e2e";
inline constexpr const char* kGemmRunner = VRK_RUNNER_DIR "/vrk-gemm-e2e";

// The device lock's guard. Holding it is exclusive use of the card and of
// the runner executables.
using DeviceGuard = std::unique_lock<std::mutex>;

// Takes the process-wide device lock, waiting without a time limit while
// another test holds it. Never fails; not reentrant.
[[nodiscard]] DeviceGuard device();

// A variable set for a runner on top of the suite's own environment.
struct EnvPair {
  std::string_view name;
  std::string_view value;
};

// How a runner ended, as waitpid reports it.
struct ExitStatus {
  int raw = 0;
  bool success() const;
};

// "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
std::string status_text(ExitStatus status);

// An operating-system error number written as
// Os { code: 2, kind: NotFound, message: "No such file or directory" }.
std::string os_error_text(int code);

// Starts the runner at `path` with no arguments, the suite's environment plus
// `environment` (a pair replaces an inherited variable of the same name), the
// suite's working directory and standard streams, and waits for it to end.
// Fails the test with "<launch_text>: Os { ... }" when it cannot be started
// or waited for.
ExitStatus launch(const char* path, std::span<const EnvPair> environment, std::string_view launch_text,
                  std::source_location where = std::source_location::current());

// launch() of the host transfer runner with "launch host exchange test runner".
ExitStatus host_test(std::span<const EnvPair> environment,
                     std::source_location where = std::source_location::current());
inline ExitStatus host_test(std::initializer_list<EnvPair> environment,
                            std::source_location where = std::source_location::current()) {
  return host_test(std::span<const EnvPair>(environment.begin(), environment.size()), where);
}

// Returns when `status` is a success; otherwise fails the test with
// hardware capability "<capability>" failed with <status text>.
void require_success(std::string_view capability, ExitStatus status,
                     std::source_location where = std::source_location::current());

// The argument of require_success's message: `text` in double quotes, with
// a backslash before every double quote or backslash inside it.
std::string quote(std::string_view text);

// Ends and reaps the runner that is alive at this moment, if any.
void reap_live_runner();

// For the end of the process: from now on no runner starts (a launch blocks
// its thread instead), and the one alive, if any, is ended and reaped. So a
// run stopped while tests are still inside their bodies leaves no runner
// behind.
void stop_runners();

}  // namespace vrk::e2e
