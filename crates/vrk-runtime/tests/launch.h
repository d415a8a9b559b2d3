// The machinery every hardware test shares: the device lock, the runner
// launch, the host-runner shortcut and the success check, and the suite's one
// card context beside them (its settings, the runner alive now). Test threads
// call these; a failure throws through vrk::harness::fail and unwinds the
// body. configure() is for the main thread before any test runs;
// interrupt_runners() and stop_runners() for whichever thread stops the run.
#pragma once

#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "suite_settings.h"
#include "vrk/base/environment.h"
#include "vrk/base/fd.h"

namespace vrk::e2e {

// The four runner executables of the stack.
enum class Runner { Hardware, Host, Randomized, Gemm };

// The executable's file name: "vrk-hardware-e2e", "vrk-host-e2e",
// "vrk-randomized-e2e" or "vrk-gemm-e2e".
std::string_view runner_name(Runner runner);

// The folder of the runner executables, fixed when a suite program is built:
// every program that links the suite links one definition of it, generated
// from runner_dir.cpp.in with that program's folder.
extern const char kRunnerDir[];

// The absolute path of `runner` in kRunnerDir.
std::string runner_path(Runner runner);

// The device lock's guard. Holding one is exclusive use of the card and of
// the runner executables; only device() makes one, so code that launches a
// runner cannot compile without having taken the lock. Neither copied nor
// moved: it stays in the body that took it.
class DeviceGuard {
 public:
  DeviceGuard(const DeviceGuard&) = delete;
  DeviceGuard& operator=(const DeviceGuard&) = delete;
  ~DeviceGuard() = default;

 private:
  friend DeviceGuard device(std::source_location where);
  DeviceGuard(std::mutex& device, const std::optional<std::string>& lock_file, std::source_location where);
  std::lock_guard<std::mutex> lock_;
  // The flocked VRK_DEVICE_LOCK file, if any; released before lock_.
  base::UniqueFd file_;
};

// Takes the process-wide device lock, waiting without a time limit while
// another test holds it, and with VRK_DEVICE_LOCK set an exclusive flock on
// that file (created when missing, never inherited by a runner), waiting as
// long as another process holds it; both are held until the guard ends. Fails
// the test with "open device lock <path>: Os { ... }" when the file cannot be
// opened (or "lock device lock ..." when it cannot be locked). Not reentrant.
[[nodiscard]] DeviceGuard device(std::source_location where = std::source_location::current());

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
  // Exited 0 without having timed out.
  bool success() const;
};

// "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
std::string status_text(const ExitStatus& status);

// Starts the runner at `path` with no arguments, the suite's environment plus
// `environment` (a pair replaces an inherited variable of the same name), the
// suite's working directory and standard streams, and waits for it to end.
// Fails the test with "<launch_text>: " and the error's vrk::base::os_error_text
// when it cannot be started or waited for. The caller holds the device lock for the whole launch.
// With runner output captured, the runner's standard streams are pipes whose
// lines go to the harness's child_output as they come, and a runner that did
// not succeed adds its reproduce line to the test's captured output. With a
// runner timeout, a runner alive that long after its start gets SIGTERM, and
// SIGKILL 10 seconds later.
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
// runner ran out of time.
void require_success(std::string_view capability, ExitStatus status,
                     std::source_location where = std::source_location::current());

// Reads the suite's settings from `env` into the card context: nullopt, or
// the message naming the setting that cannot be used. Main thread, before any
// test runs.
std::optional<std::string> configure(const base::Environment& env);

// The settings in the card context.
const SuiteSettings& suite_settings();

// For a run stopped by `signo`: from now on no runner starts (a launch blocks
// its thread instead); the one alive, if any, gets `signo`, then SIGKILL if it
// still lives 10 seconds later, and is reaped before this returns. Its launch
// returns the status it ended with.
void interrupt_runners(int signo);

// Ends and reaps the runner that is alive at this moment, if any.
void reap_live_runner();

// For the end of the process: from now on no runner starts (a launch blocks
// its thread instead), and the one alive, if any, is ended and reaped. So a
// run stopped while tests are still inside their bodies leaves no runner
// behind.
void stop_runners();

}  // namespace vrk::e2e
