// Device lock, runner launch and success check. The launch uses posix_spawn
// (a vfork-style clone in glibc, cheap however large the suite grows) and
// reaps its child before returning; at most one runner is alive at a time,
// because every launch happens under the device lock. It starts the runner
// itself rather than through vrk/base/process.h: that helper takes the
// child's environment as a snapshot, a map, which would hand the runner its
// variables sorted by name instead of in the order of the pairs. Only the
// reaping wait is the base's wait_status. The wait for the runner's end is a
// pidfd polled with its output pipes and its deadline (runner_process.h);
// whoever reaps the runner (the launch, the interrupt hook, the exit-time
// reaper) does so under live_mutex, so a pid is signalled only while it is
// still the runner's.
#include "launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "runner_process.h"
#include "vrk/base/escape.h"
#include "vrk/base/os_error.h"
#include "vrk/base/process.h"
#include "vrk/harness.h"

namespace vrk::e2e {
namespace {

std::mutex DEVICE;

// The suite's settings, beside DEVICE in the card context: written by
// configure() before any test thread exists, read-only after.
SuiteSettings settings_of_run;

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
// Set once the run is stopped or the process is ending: no runner may start
// after that.
bool stopping = false;

// Sends `signo` to the runner `pid` unless it has been reaped, so that a pid
// the system gave to another process meanwhile is never signalled.
void signal_runner(pid_t pid, int signo) {
  std::lock_guard<std::mutex> lock(live_mutex);
  if (live.pid == pid && !live.reaped) kill(pid, signo);
}

// Waits up to `limit` (none: for ever) for the process of `pidfd` to end;
// whether it did.
bool await_end(int pidfd, std::optional<std::chrono::milliseconds> limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  for (;;) {
    int timeout = -1;
    if (limit) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    pollfd fd{pidfd, POLLIN, 0};
    const int ready = poll(&fd, 1, timeout);
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// Opens and flocks the VRK_DEVICE_LOCK file; fails the test when it cannot.
base::UniqueFd lock_device_file(const std::string& path, std::source_location where) {
  // Read-only is enough for flock, and lets a file another user made serve.
  base::UniqueFd file(open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666));
  if (!file.valid()) harness::fail("open device lock " + path + ": " + base::os_error_text(errno), where);
  while (flock(file.get(), LOCK_EX) != 0) {
    if (errno != EINTR) harness::fail("lock device lock " + path + ": " + base::os_error_text(errno), where);
  }
  return file;
}

const char* signal_name(int number) {
  static constexpr const char* kNames[] = {
      nullptr,     "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",   "SIGTRAP", "SIGABRT", "SIGBUS",
      "SIGFPE",    "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",  "SIGPIPE", "SIGALRM", "SIGTERM",
      "SIGSTKFLT", "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",  "SIGTTIN", "SIGTTOU", "SIGURG",
      "SIGXCPU",   "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",   "SIGPWR",  "SIGSYS",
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

[[noreturn]] void fail_launch(std::string_view launch_text, int code, std::source_location where) {
  std::string message(launch_text);
  message += ": ";
  message += base::os_error_text(code);
  harness::fail(std::move(message), where);
}

}  // namespace

DeviceGuard::DeviceGuard(std::mutex& device, const std::optional<std::string>& lock_file, std::source_location where)
    : lock_(device), file_(lock_file ? lock_device_file(*lock_file, where) : base::UniqueFd()) {}

DeviceGuard device(std::source_location where) { return DeviceGuard(DEVICE, settings_of_run.device_lock, where); }

std::optional<std::string> configure(const base::Environment& env) {
  Result<SuiteSettings, std::string> settings = read_suite_settings(env);
  if (!settings) return settings.error();
  settings_of_run = std::move(*settings);
  return std::nullopt;
}

const SuiteSettings& suite_settings() { return settings_of_run; }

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

bool ExitStatus::success() const { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0 && !timed_out_after; }

std::string status_text(const ExitStatus& status) {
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
  const SuiteSettings& settings = settings_of_run;
  const bool capture = settings.runner_output == RunnerOutput::Capture;
  const std::vector<std::string> entries = child_environment(environment);
  std::vector<char*> envp;
  envp.reserve(entries.size() + 1);
  for (const std::string& entry : entries) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(path), nullptr};

  // The runner starts with every signal at its default disposition (the
  // harness ignores SIGPIPE) and nothing blocked.
  const base::SpawnAttributes attributes;
  if (attributes.status() != 0) fail_launch(launch_text, attributes.status(), where);
  base::SpawnFileActions actions;
  OutputPipe out;
  OutputPipe err;
  if (capture) {
    Result<OutputPipe, int> out_pipe = open_output_pipe();
    if (!out_pipe) fail_launch(launch_text, out_pipe.error(), where);
    Result<OutputPipe, int> err_pipe = open_output_pipe();
    if (!err_pipe) fail_launch(launch_text, err_pipe.error(), where);
    out = std::move(*out_pipe);
    err = std::move(*err_pipe);
    if (int rc = actions.redirect(out.write.get(), 1); rc != 0) fail_launch(launch_text, rc, where);
    if (int rc = actions.redirect(err.write.get(), 2); rc != 0) fail_launch(launch_text, rc, where);
  }

  pid_t pid = 0;
  {
    // Spawn under live_mutex, so that the exit-time reaper sees every child.
    std::unique_lock<std::mutex> lock(live_mutex);
    // The run is stopping: this thread is about to vanish with the process,
    // and a runner started now would outlive the suite.
    while (stopping) {
      lock.unlock();
      pause();
      lock.lock();
    }
    const int rc = posix_spawn(&pid, path, capture ? actions.get() : nullptr, attributes.get(), argv, envp.data());
    if (rc != 0) fail_launch(launch_text, rc, where);
    live = LiveRunner{pid, false, 0};
  }
  const auto started = std::chrono::steady_clock::now();
  // The runner has its copies; the ends left here would hold the pipes open.
  out.write.reset();
  err.write.reset();

  // Wait for termination without reaping; only termination ends the wait.
  bool unterminated = false;  // the runner's output so far ends inside a line
  Watched watched;
  Result<base::UniqueFd, int> pidfd = open_pidfd(pid);
  if (pidfd) {
    Watch watch{.pidfd = pidfd->get(),
                .stdout_fd = out.read.get(),
                .stderr_fd = err.read.get(),
                .output =
                    [&](std::string_view bytes) {
                      harness::child_output(bytes);
                      unterminated = !bytes.empty() && bytes.back() != '\n';
                    },
                .deadline = std::nullopt,
                .signal = [pid](int signo) { signal_runner(pid, signo); }};
    if (settings.runner_timeout) {
      watch.deadline =
          started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(settings.runner_timeout->limit);
    }
    watched = watch_runner(watch);
  } else {
    watched.error = pidfd.error();
  }
  int wait_error = watched.error;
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
  ExitStatus status{raw};
  if (watched.timed_out) status.timed_out_after = settings.runner_timeout->text;
  if (capture && !status.success()) harness::print((unterminated ? "\n" : "") + reproduce_line(environment, path));
  return status;
}

ExitStatus host_test(const DeviceGuard& guard, std::span<const EnvPair> environment, std::source_location where) {
  return launch(guard, runner_path(Runner::Host).c_str(), environment, kHostLaunchText, where);
}

void require_success(std::string_view capability, ExitStatus status, std::source_location where) {
  if (status.success()) return;
  std::string message = "hardware capability " + base::plain_quoted(capability) + " failed with " + status_text(status);
  if (status.timed_out_after) message += ": runner timed out after " + *status.timed_out_after + " s";
  harness::fail(std::move(message), where);
}

void interrupt_runners(int signo) {
  pid_t pid = 0;
  base::UniqueFd pidfd;
  {
    std::lock_guard<std::mutex> lock(live_mutex);
    stopping = true;
    if (live.pid == 0 || live.reaped) return;
    pid = live.pid;
    kill(pid, signo);
    // Opened while the runner cannot have been reaped, so it is the runner's.
    if (Result<base::UniqueFd, int> opened = open_pidfd(pid)) pidfd = std::move(*opened);
  }
  // Without a pidfd to wait on, the runner gets no grace.
  if (!pidfd.valid() || !await_end(pidfd.get(), std::chrono::seconds(10))) signal_runner(pid, SIGKILL);
  if (pidfd.valid()) await_end(pidfd.get(), std::nullopt);
  std::lock_guard<std::mutex> lock(live_mutex);
  if (live.pid != pid || live.reaped) return;
  if (const auto reaped = base::wait_status(pid)) {
    live.reaped = true;
    live.raw = *reaped;
  }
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
