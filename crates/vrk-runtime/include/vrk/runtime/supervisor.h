// What the suite knows about its card and the runners it starts: the
// settings, the device lock, every runner alive now and whether the run is
// stopping. main owns one RunnerSupervisor and hands it to the harness's
// hooks, which hand it to the test bodies; tests of the suite make their own.
// Every member may be called from any thread, except configure(), which is
// for the owner before any runner starts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "vrk/base/environment.h"
#include "vrk/base/fd.h"
#include "vrk/base/process.h"
#include "vrk/result.h"
#include "vrk/runtime/suite_settings.h"

namespace vrk::e2e {

// How long a runner has to end after SIGTERM, sent when its time limit
// passed or a stop was forwarded to it, before it gets SIGKILL.
inline constexpr std::chrono::seconds kKillGrace{10};

class RunnerSupervisor;

// The device lock's guard. Holding one is exclusive use of the card and of
// the runner executables; only RunnerSupervisor::device() makes one, so code
// that launches a runner cannot compile without having taken the lock. It
// knows the supervisor that made it. Neither copied nor moved: it stays in
// the body that took it.
class DeviceGuard {
 public:
  DeviceGuard(const DeviceGuard&) = delete;
  DeviceGuard& operator=(const DeviceGuard&) = delete;
  ~DeviceGuard() = default;

  RunnerSupervisor& supervisor() const { return supervisor_; }

 private:
  friend class RunnerSupervisor;
  DeviceGuard(RunnerSupervisor& supervisor, std::mutex& lock, const std::optional<std::string>& lock_file,
              std::source_location where);
  RunnerSupervisor& supervisor_;
  std::lock_guard<std::mutex> lock_;
  // The flocked VRK_DEVICE_LOCK file, if any; released before lock_.
  base::UniqueFd file_;
};

// A runner that start() started, until reap() hands back its status.
using RunnerId = std::uint64_t;

// What watch() saw of a runner.
struct Watched {
  int error = 0;           // the errno of a failed poll: the runner's end is unknown
  bool timed_out = false;  // its time limit passed and it was sent SIGTERM
};

class RunnerSupervisor {
 public:
  // Runners are looked up in `runner_dir`; the settings are the defaults
  // until configure(). `grace` is how long a runner has between SIGTERM and
  // SIGKILL; only the supervisor's own tests shorten it.
  explicit RunnerSupervisor(std::string runner_dir, std::chrono::nanoseconds grace = kKillGrace);
  // Wakes the launches that a stop refused (close()); every runner still
  // alive is killed and reaped.
  ~RunnerSupervisor();
  RunnerSupervisor(const RunnerSupervisor&) = delete;
  RunnerSupervisor& operator=(const RunnerSupervisor&) = delete;

  // Reads the suite's settings from `env`: nullopt, or the message naming
  // the setting that cannot be used (the settings stay as they were). For
  // the owner, before any test runs.
  std::optional<std::string> configure(const base::Environment& env);
  const SuiteSettings& settings() const { return settings_; }
  const std::string& runner_dir() const { return runner_dir_; }

  // Takes the device lock, waiting without a time limit while another test
  // holds it, and with VRK_DEVICE_LOCK set an exclusive flock on that file
  // (created when missing, never inherited by a runner), waiting as long as
  // another process holds it; both are held until the guard ends. Fails the
  // test with "open device lock <path>: Os { ... }" when the file cannot be
  // opened (or "lock device lock ..." when it cannot be locked). Not
  // reentrant.
  [[nodiscard]] DeviceGuard device(std::source_location where = std::source_location::current());

  // Starts `command` as a runner. Once the run is stopping no runner starts:
  // the call waits on the supervisor until close(), then returns ECANCELED.
  // Otherwise the runner, or the errno of its start.
  Result<RunnerId, int> start(const base::Command& command);

  // Waits until runner `id` has ended, handing its piped output to `out` and
  // `err` as it comes, and enforcing the time limit of the settings from the
  // start: SIGTERM once it passed, SIGKILL the grace period later. Does not
  // reap it.
  // Called by the thread that started it.
  Watched watch(RunnerId id, const std::function<void(std::string_view)>& out,
                const std::function<void(std::string_view)>& err);

  // Sends `signo` to runner `id` while it is alive and not reaped; to no
  // other process, whatever has become of its pid.
  void signal(RunnerId id, int signo);

  // Reaps runner `id`, first killing it when `kill` is set, and forgets it:
  // its raw wait status (also when a stop reaped it first), or the errno of
  // the wait.
  Result<int, int> reap(RunnerId id, bool kill = false);

  // For a run stopped by `signo`: from now on no runner starts; every one
  // alive gets `signo`, then SIGKILL if it still lives the grace period later, and
  // is reaped before this returns. Their launches get the status they ended
  // with.
  void interrupt(int signo);

  // For the end of the process: from now on no runner starts, and every one
  // alive is killed and reaped at once.
  void stop();

  // Wakes the launches that a stop refused; they fail, and later ones fail at
  // once. Called by the destructor; for owners that outlive a stopped run.
  void close();

  // Whether the run is stopping.
  bool stopping() const;
  // How many runners are alive (started and not reaped).
  std::size_t alive() const;

 private:
  struct Live {
    base::Child child;
    base::Clock::time_point started;
  };

  // Runner `id`, which the caller's thread started and has not reaped: its
  // record stays where it is until reap().
  std::shared_ptr<Live> find(RunnerId id) const;
  // Kills every runner alive now and reaps it; the caller holds mutex_.
  void kill_all_locked();

  const std::string runner_dir_;
  const std::chrono::nanoseconds grace_;
  SuiteSettings settings_;
  // The card: exclusive use through device().
  std::mutex device_;

  mutable std::mutex mutex_;
  std::condition_variable refused_;
  std::map<RunnerId, std::shared_ptr<Live>> live_;
  RunnerId next_id_ = 1;
  bool stopping_ = false;
  bool closed_ = false;
  int refused_waiting_ = 0;
};

}  // namespace vrk::e2e
