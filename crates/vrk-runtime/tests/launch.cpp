// Device lock, runner launch and success check. The launch uses posix_spawn
// (a vfork-style clone in glibc, cheap however large the suite grows) and
// reaps its child before returning; at most one runner is alive at a time,
// because every launch happens under the device lock. It starts the runner
// itself rather than through vrk/base/process.h: that helper takes the
// child's environment as a snapshot, a map, which would hand the runner its
// variables sorted by name instead of in the order of the pairs. Only the
// reaping wait is the base's wait_status.
#include "launch.h"

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "vrk/base/escape.h"
#include "vrk/base/os_error.h"
#include "vrk/base/process.h"
#include "vrk/harness.h"

extern char** environ;

namespace vrk::e2e {
namespace {

std::mutex DEVICE;

// The runner alive right now, if any. Guarded by live_mutex: the launch
// waits without reaping, so the pid cannot be reused while it is recorded
// here, and the exit-time reaper never signals a stranger.
struct LiveRunner {
  pid_t pid = 0;
  bool reaped = false;  // the reaper ended and reaped it; `raw` is its status
  int raw = 0;
};
std::mutex live_mutex;
LiveRunner live;
// Set once the process is ending: no runner may start after that.
bool stopping = false;

const char* signal_name(int number) {
  static constexpr const char* kNames[] = {
      nullptr,    "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",    "SIGTRAP", "SIGABRT", "SIGBUS",
      "SIGFPE",   "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",   "SIGPIPE", "SIGALRM", "SIGTERM",
      "SIGSTKFLT", "SIGCHLD", "SIGCONT",  "SIGSTOP", "SIGTSTP",   "SIGTTIN", "SIGTTOU", "SIGURG",
      "SIGXCPU",  "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH",  "SIGIO",   "SIGPWR",  "SIGSYS",
  };
  if (number < 1 || number > 31) return nullptr;
  return kNames[number];
}

// The suite's environment as it is now, with each pair added on top.
std::vector<std::string> child_environment(std::span<const EnvPair> pairs) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const EnvPair& pair : pairs) replaced = replaced || pair.name == name;
    if (!replaced) entries.emplace_back(text);
  }
  for (const EnvPair& pair : pairs) {
    std::string entry;
    entry.reserve(pair.name.size() + 1 + pair.value.size());
    entry.append(pair.name).append("=").append(pair.value);
    // A list never names a variable twice; if it did, the later pair wins.
    std::erase_if(entries, [&](const std::string& e) {
      return e.size() > pair.name.size() && e.compare(0, pair.name.size(), pair.name) == 0 &&
             e[pair.name.size()] == '=';
    });
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Owns the spawn attributes for the duration of one launch.
class SpawnAttributes {
 public:
  SpawnAttributes() : status_(posix_spawnattr_init(&attr_)) {}
  ~SpawnAttributes() {
    if (status_ == 0) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  // Every signal back to its default disposition (the harness ignores
  // SIGPIPE; a runner must not inherit that) and nothing blocked.
  int configure() {
    if (status_ != 0) return status_;
    sigset_t defaults;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    sigset_t mask;
    sigemptyset(&mask);
    if (int rc = posix_spawnattr_setsigdefault(&attr_, &defaults); rc != 0) return rc;
    if (int rc = posix_spawnattr_setsigmask(&attr_, &mask); rc != 0) return rc;
    return posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  int status_;
};

[[noreturn]] void fail_launch(std::string_view launch_text, int code, std::source_location where) {
  std::string message(launch_text);
  message += ": ";
  message += base::os_error_text(code);
  harness::fail(std::move(message), where);
}

}  // namespace

DeviceGuard device() { return DeviceGuard(DEVICE); }

std::string_view runner_name(Runner runner) {
  switch (runner) {
    case Runner::Hardware: return "vrk-hardware-e2e";
    case Runner::Host: return "vrk-host-e2e";
    case Runner::Randomized: return "vrk-randomized-e2e";
    case Runner::Gemm: return "vrk-gemm-e2e";
  }
  return "";
}

std::string runner_path(Runner runner) {
  std::string path(kRunnerDir);
  path += '/';
  path += runner_name(runner);
  return path;
}

bool ExitStatus::success() const { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }

std::string status_text(ExitStatus status) {
  if (WIFEXITED(status.raw)) return "exit status: " + std::to_string(WEXITSTATUS(status.raw));
  if (WIFSIGNALED(status.raw)) {
    const int number = WTERMSIG(status.raw);
    std::string text = "signal: " + std::to_string(number);
    if (const char* name = signal_name(number)) text.append(" (").append(name).append(")");
    if (WCOREDUMP(status.raw)) text += " (core dumped)";
    return text;
  }
  // Stopped or continued: waitpid without WUNTRACED never reports these.
  return "unrecognized wait status: " + std::to_string(status.raw);
}

ExitStatus launch(const DeviceGuard&, const char* path, std::span<const EnvPair> environment,
                  std::string_view launch_text, std::source_location where) {
  const std::vector<std::string> entries = child_environment(environment);
  std::vector<char*> envp;
  envp.reserve(entries.size() + 1);
  for (const std::string& entry : entries) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(path), nullptr};

  SpawnAttributes attributes;
  if (int rc = attributes.configure(); rc != 0) fail_launch(launch_text, rc, where);

  pid_t pid = 0;
  {
    // Spawn under live_mutex, so that the exit-time reaper sees every child.
    std::unique_lock<std::mutex> lock(live_mutex);
    // The process is ending: this thread is about to vanish with it, and a
    // runner started now would outlive the suite.
    while (stopping) {
      lock.unlock();
      pause();
      lock.lock();
    }
    const int rc = posix_spawn(&pid, path, nullptr, attributes.get(), argv, envp.data());
    if (rc != 0) fail_launch(launch_text, rc, where);
    live = LiveRunner{pid, false, 0};
  }

  // Wait for termination without reaping; only termination ends the wait.
  siginfo_t info{};
  int wait_error = 0;
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) {
      wait_error = errno;
      break;
    }
  }
  int raw = 0;
  {
    std::lock_guard<std::mutex> lock(live_mutex);
    const LiveRunner ended = live;
    live = LiveRunner{};
    if (ended.reaped) {
      raw = ended.raw;
      wait_error = 0;
    } else {
      if (wait_error != 0) kill(pid, SIGKILL);
      const auto reaped = base::wait_status(pid);
      if (reaped) {
        raw = *reaped;
      } else if (wait_error == 0) {
        wait_error = reaped.error();
      }
    }
  }
  if (wait_error != 0) fail_launch(launch_text, wait_error, where);
  return ExitStatus{raw};
}

ExitStatus host_test(const DeviceGuard& guard, std::span<const EnvPair> environment, std::source_location where) {
  return launch(guard, runner_path(Runner::Host).c_str(), environment, kHostLaunchText, where);
}

void require_success(std::string_view capability, ExitStatus status, std::source_location where) {
  if (status.success()) return;
  harness::fail("hardware capability " + base::plain_quoted(capability) + " failed with " + status_text(status), where);
}

void stop_runners() {
  {
    std::lock_guard<std::mutex> lock(live_mutex);
    stopping = true;
  }
  reap_live_runner();
}

void reap_live_runner() {
  // A launch holds live_mutex only while it spawns or reaps, never across
  // anything that could end the process, so this wait is short.
  std::lock_guard<std::mutex> lock(live_mutex);
  if (live.pid == 0 || live.reaped) return;
  kill(live.pid, SIGKILL);
  if (const auto reaped = base::wait_status(live.pid)) {
    live.reaped = true;
    live.raw = *reaped;
  }
}

}  // namespace vrk::e2e
