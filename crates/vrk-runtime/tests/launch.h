// The machinery every hardware test shares: the device lock, the runner
// launch, the host-runner shortcut and the success check. Test threads call
// these; a failure throws through vrk::harness::fail and unwinds the body.
#pragma once

#include <mutex>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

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

 private:
  friend DeviceGuard device();
  explicit DeviceGuard(std::mutex& device) : lock_(device) {}
  std::lock_guard<std::mutex> lock_;
};

// Takes the process-wide device lock, waiting without a time limit while
// another test holds it. Never fails; not reentrant.
[[nodiscard]] DeviceGuard device();

// A variable set for a runner on top of the suite's own environment.
struct EnvPair {
  std::string name;
  std::string value;
};

// How a runner ended, as waitpid reports it.
struct ExitStatus {
  int raw = 0;
  bool success() const;
};

// "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
std::string status_text(ExitStatus status);

// Starts the runner at `path` with no arguments, the suite's environment plus
// `environment` (a pair replaces an inherited variable of the same name), the
// suite's working directory and standard streams, and waits for it to end.
// Fails the test with "<launch_text>: " and the error's vrk::base::os_error_text
// when it cannot be started or waited for. The caller holds the device lock for the whole launch.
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
// backslash inside it.
void require_success(std::string_view capability, ExitStatus status,
                     std::source_location where = std::source_location::current());

// Ends and reaps the runner that is alive at this moment, if any.
void reap_live_runner();

// For the end of the process: from now on no runner starts (a launch blocks
// its thread instead), and the one alive, if any, is ended and reaped. So a
// run stopped while tests are still inside their bodies leaves no runner
// behind.
void stop_runners();

}  // namespace vrk::e2e
