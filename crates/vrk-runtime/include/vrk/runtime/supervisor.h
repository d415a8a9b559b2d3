// What the suite knows about its cards and the runners it starts: the
// settings, the pool of cards (vrk/runtime/card_pool.h), every runner alive
// now and whether the run is stopping. main owns one RunnerSupervisor and
// hands it to the harness's hooks, which hand it to the test bodies; tests of
// the suite make their own. Every member may be called from any thread,
// except configure(), which is for the owner before any runner starts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "vrk/base/environment.h"
#include "vrk/base/fd.h"
#include "vrk/base/process.h"
#include "vrk/result.h"
#include "vrk/runtime/card_pool.h"
#include "vrk/runtime/keeper.h"
#include "vrk/runtime/run_record.h"
#include "vrk/runtime/suite_settings.h"

namespace vrk::e2e {

// How long a runner has to end after SIGTERM, sent when its time limit
// passed or a stop was forwarded to it, before it gets SIGKILL.
inline constexpr std::chrono::seconds kKillGrace{10};

class RunnerSupervisor;

// The device lock's guard: exclusive use of one card and of the runners
// launched on it. Only RunnerSupervisor::device() makes one, so code that
// launches a runner cannot compile without having taken the lock. It knows
// the supervisor that made it, its card and the attempt of its test. Neither
// copied nor moved: it stays in the body that took it. Ending while the body
// fails (unwinding), it tells the pool that the attempt failed on its card.
class DeviceGuard {
 public:
  DeviceGuard(const DeviceGuard&) = delete;
  DeviceGuard& operator=(const DeviceGuard&) = delete;
  ~DeviceGuard();

  RunnerSupervisor& supervisor() const { return supervisor_; }
  // The card's id; nullopt for the one card of a host without VRK_CARDS.
  const std::optional<std::string>& card() const;
  // The card's flocked lock file, or -1 without one. A runner
  // launched on the card holds it too, so the card stays locked until the
  // last of them is gone.
  int lock_fd() const;
  // Which attempt of its test this is, from 1 (VRK_CARD_RETRIES).
  int attempt() const { return test_.attempt; }
  // Counts against the card that a launch on it could not start its runner.
  void start_failed() const;

 private:
  friend class RunnerSupervisor;
  // Holds `lease` for `test`; `own` is the record of a guard taken outside a
  // test's attempts, or null.
  DeviceGuard(RunnerSupervisor& supervisor, CardPool::Lease lease, TestCards& test, std::unique_ptr<TestCards> own);
  RunnerSupervisor& supervisor_;
  std::unique_ptr<TestCards> own_;
  TestCards& test_;
  CardPool::Lease lease_;
  int exceptions_ = std::uncaught_exceptions();  // at its making: more at its end is a failure
};

// A runner that start() started, until reap() hands back its status.
using RunnerId = std::uint64_t;

// What watch() saw of a runner.
struct Watched {
  int error = 0;           // the errno of a failed poll: the runner's end is unknown
  bool timed_out = false;  // its time limit passed and it was sent SIGTERM
};

// The path of the runner keeper, fixed when a suite program is built: every
// program that runs the suite defines it once, generated from
// runner_dir.cpp.in, like kRunnerDir.
extern const char kKeeperPath[];

// kKeeperPath resolved against the program's executable when it starts with
// $ORIGIN (vrk/runtime/runner_folder.h).
std::string own_keeper_path();

class RunnerSupervisor {
 public:
  // Runners are looked up in `runner_dir` unless the settings name a folder
  // of their own; the settings are the defaults until configure(). `grace`
  // is how long a runner has between SIGTERM and SIGKILL, and what it leaves
  // behind after its end; only the supervisor's own tests shorten it. Every
  // runner starts under the keeper program `keeper` (vrk/runtime/keeper.h).
  explicit RunnerSupervisor(std::string runner_dir, std::chrono::nanoseconds grace = kKillGrace,
                            std::string keeper = own_keeper_path());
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
  // The folder the runners are looked up in: VRK_RUNNER_DIR when the
  // settings have it, else the one the supervisor was made with.
  const std::string& runner_dir() const { return settings_.runner_dir ? *settings_.runner_dir : runner_dir_; }

  // Takes the device lock, held until the guard ends. Not reentrant.
  // - Without cards: the one card, waiting without a time limit while
  //   another test holds it, and with VRK_DEVICE_LOCK set an exclusive flock
  //   on that file (created when missing, never inherited by a runner),
  //   waiting as long as another process holds it.
  // - With cards: the first card in their order that no test holds, of this
  //   process or another (each card's lock file is in VRK_DEVICE_LOCK's
  //   pattern, or in the host's folder of card locks); waits without a time
  //   limit while none is, in line with the tests of every process of the
  //   host that asked before. The line "card <id>" goes to the test's
  //   output.
  // Fails the test with "open device lock <path>: Os { ... }" when a lock
  // file cannot be opened (or "lock device lock ..." when it cannot be
  // locked), and with "no card left in service" when none is.
  [[nodiscard]] DeviceGuard device(std::source_location where = std::source_location::current());
  // The same for an attempt of a test that may be run again on another card
  // (VRK_CARD_RETRIES): a card `test` has not used, while there is one; from
  // the second attempt on, the line "attempt 2 on card 0, after failing on
  // card 2" comes before the card's.
  [[nodiscard]] DeviceGuard device(TestCards& test, std::source_location where = std::source_location::current());
  // The cards.
  CardPool& cards() { return cards_; }
  // The run record (VRK_RUN_RECORD), configured with the settings.
  RunRecorder& record() { return record_; }

  // Starts `command` as a runner, under the keeper, in a process group of
  // its own with only its standard streams and its one kept descriptor (the
  // card's lock, if any). Once the run is stopping no runner starts: the
  // call waits on the supervisor until close(), then returns ECANCELED.
  // Otherwise the runner, or the errno of its start (or of the keeper's:
  // then keeper_failed() says so).
  Result<RunnerId, int> start(const base::Command& command);
  // Whether the last start() that failed could not start or reach the
  // keeper, rather than the runner.
  bool keeper_failed() const;
  const std::string& keeper_path() const { return keeper_.program(); }

  // Waits until runner `id` has ended, handing its piped output to `out` and
  // `err` as it comes, and enforcing the time limit of the settings from the
  // start: SIGTERM once it passed, SIGKILL the grace period later. Does not
  // reap it.
  // Called by the thread that started it.
  Watched watch(RunnerId id, const std::function<void(std::string_view)>& out,
                const std::function<void(std::string_view)>& err);

  // Sends `signo` to every process of runner `id`'s tree while it has not
  // ended; to no other process, whatever has become of its pid.
  void signal(RunnerId id, int signo);

  // Waits until runner `id`'s tree has ended, first killing it when `kill`
  // is set, and forgets it: how it ended (also when a stop reaped it
  // first), or the errno of the wait (ECHILD: the keeper went away).
  Result<TreeEnd, int> reap_tree(RunnerId id, bool kill = false);
  // reap_tree()'s raw wait status of the runner.
  Result<int, int> reap(RunnerId id, bool kill = false);

  // For a run stopped by `signo`: from now on no runner starts; every one
  // alive gets `signo`, then SIGKILL if it still lives the grace period later, and
  // is reaped before this returns. Their launches get the status they ended
  // with.
  void interrupt(int signo);

  // For the end of the process: from now on no runner starts, and every one
  // alive is killed and reaped at once, and the keeper with them.
  void stop();

  // Wakes the launches that a stop refused; they fail, and later ones fail at
  // once. Called by the destructor; for owners that outlive a stopped run.
  void close();

  // Whether the run is stopping.
  bool stopping() const;
  // How many runners' trees are alive (started and not ended).
  std::size_t alive() const;

 private:
  friend class DeviceGuard;

  struct Live {
    KeptRunner runner;
    base::Clock::time_point started;
  };

  // Runner `id`, which the caller's thread started and has not reaped: its
  // record stays where it is until reap().
  std::shared_ptr<Live> find(RunnerId id) const;
  // Kills every runner alive now and reaps it; the caller holds mutex_.
  void kill_all_locked();

  const std::string runner_dir_;
  const std::chrono::nanoseconds grace_;
  Keeper keeper_;
  SuiteSettings settings_;
  // One card without an id unless the settings name some; fixed by
  // configure().
  CardPool cards_;
  RunRecorder record_;

  mutable std::mutex mutex_;
  std::condition_variable refused_;
  std::map<RunnerId, std::shared_ptr<Live>> live_;
  RunnerId next_id_ = 1;
  bool stopping_ = false;
  bool closed_ = false;
  bool keeper_failed_ = false;
  int refused_waiting_ = 0;
};

}  // namespace vrk::e2e
