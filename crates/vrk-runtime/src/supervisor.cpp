// The runner supervisor. Runners are started under the keeper
// (vrk/runtime/keeper.h), which hands back each with a channel: every signal
// goes through it to the runner's whole tree, and its end comes back on it.
// Starting and reaping happen under mutex_, so that a stop sees every runner
// and a runner's end is taken once, by its launch or by the stop. A record
// is shared with whoever waits for the runner outside the lock, and lives
// until the last of them lets go.
#include "vrk/runtime/supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>

#include <cerrno>
#include <vector>

#include "vrk/base/os_error.h"
#include "vrk/harness.h"
#include "vrk/runtime/launch.h"
#include "vrk/runtime/runner_folder.h"

namespace vrk::e2e {
namespace {

// Opens the lock file at `path`, created when missing; fails the test when
// it cannot.
base::UniqueFd open_lock_file(const std::string& path, std::source_location where) {
  // Read-only is enough for flock, and lets a file another user made serve.
  base::UniqueFd file(open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666));
  if (!file.valid()) harness::fail("open device lock " + path + ": " + base::os_error_text(errno), where);
  return file;
}

// Takes an exclusive flock on `file` (at `path`): waiting as long as another
// process holds it, or with `wait` unset returning false at once instead.
// Fails the test when it cannot be locked.
bool lock_file(const base::UniqueFd& file, const std::string& path, bool wait, std::source_location where) {
  while (flock(file.get(), wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
    if (!wait && errno == EWOULDBLOCK) return false;
    if (errno != EINTR) harness::fail("lock device lock " + path + ": " + base::os_error_text(errno), where);
  }
  return true;
}

// Opens and flocks the lock file at `path`, waiting as long as another
// process holds it.
base::UniqueFd lock_device_file(const std::string& path, std::source_location where) {
  base::UniqueFd file = open_lock_file(path, where);
  lock_file(file, path, true, where);
  return file;
}

}  // namespace

DeviceGuard::Claim::~Claim() { supervisor.release(index); }

DeviceGuard::DeviceGuard(RunnerSupervisor& supervisor, std::size_t index, base::UniqueFd file,
                         std::source_location where)
    : claim_(supervisor, index), file_(std::move(file)) {
  const RunnerSupervisor::Card& card = supervisor.cards_[index];
  // The one card of a host without VRK_CARDS waits for its lock file here,
  // outside the supervisor's lock; a card of a list comes with its file.
  if (!file_.valid() && card.lock_file) file_ = lock_device_file(*card.lock_file, where);
  if (card.id) harness::print("card " + *card.id + "\n");
}

const std::optional<std::string>& DeviceGuard::card() const { return claim_.supervisor.cards_[claim_.index].id; }

std::string own_keeper_path() {
  const Result<std::string, std::string> path = own_runner_dir(kKeeperPath);
  // A path that cannot be resolved stays as it is, which configure() refuses.
  return path ? *path : std::string(kKeeperPath);
}

RunnerSupervisor::RunnerSupervisor(std::string runner_dir, std::chrono::nanoseconds grace, std::string keeper)
    : runner_dir_(std::move(runner_dir)), grace_(grace), keeper_(std::move(keeper), grace), cards_(1) {}

RunnerSupervisor::~RunnerSupervisor() {
  std::unique_lock<std::mutex> lock(mutex_);
  closed_ = true;
  refused_.notify_all();
  // A refused launch still inside start() uses this object until it leaves.
  refused_.wait(lock, [&] { return refused_waiting_ == 0; });
  kill_all_locked();
  keeper_.close();
}

std::optional<std::string> RunnerSupervisor::configure(const base::Environment& env) {
  Result<SuiteSettings, std::string> settings = read_suite_settings(env);
  if (!settings) return settings.error();
  settings_ = std::move(*settings);
  cards_.clear();
  if (settings_.cards.empty()) cards_.push_back(Card{std::nullopt, settings_.device_lock});
  for (const std::string& id : settings_.cards) {
    std::optional<std::string> lock_file;
    if (settings_.device_lock) lock_file = card_lock_file(*settings_.device_lock, id);
    cards_.push_back(Card{id, std::move(lock_file)});
  }
  return std::nullopt;
}

DeviceGuard RunnerSupervisor::device(std::source_location where) {
  std::unique_lock<std::mutex> lock(cards_mutex_);
  for (;;) {
    bool taken_elsewhere = false;  // a card free here whose file another process holds
    for (std::size_t index = 0; index < cards_.size(); ++index) {
      Card& card = cards_[index];
      if (card.held) continue;
      base::UniqueFd file;
      if (card.id && card.lock_file) {
        file = open_lock_file(*card.lock_file, where);
        if (!lock_file(file, *card.lock_file, false, where)) {
          taken_elsewhere = true;
          continue;
        }
      }
      card.held = true;
      lock.unlock();
      return DeviceGuard(*this, index, std::move(file), where);
    }
    // A card another process frees wakes nobody here: look again soon.
    if (taken_elsewhere) {
      card_freed_.wait_for(lock, kCardRetry);
    } else {
      card_freed_.wait(lock);
    }
  }
}

void RunnerSupervisor::release(std::size_t index) {
  {
    std::lock_guard<std::mutex> lock(cards_mutex_);
    cards_[index].held = false;
  }
  card_freed_.notify_all();
}

Result<RunnerId, int> RunnerSupervisor::start(const base::Command& command) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_ || closed_) {
    // The run is stopping: a runner started now would outlive the suite, and
    // the thread asking is about to vanish with the process.
    ++refused_waiting_;
    refused_.wait(lock, [&] { return closed_; });
    --refused_waiting_;
    refused_.notify_all();
    return vrk::err(ECANCELED);
  }
  Result<KeptRunner, StartFailure> runner = keeper_.start(command);
  if (!runner) {
    keeper_failed_ = runner.error().keeper;
    return vrk::err(runner.error().code);
  }
  const RunnerId id = next_id_++;
  live_.emplace(id, std::make_shared<Live>(Live{std::move(*runner), base::Clock::now()}));
  return id;
}

bool RunnerSupervisor::keeper_failed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return keeper_failed_;
}

std::shared_ptr<RunnerSupervisor::Live> RunnerSupervisor::find(RunnerId id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = live_.find(id);
  return found == live_.end() ? nullptr : found->second;
}

Watched RunnerSupervisor::watch(RunnerId id, const std::function<void(std::string_view)>& out,
                                const std::function<void(std::string_view)>& err) {
  const std::shared_ptr<Live> live = find(id);
  if (live == nullptr) return Watched{ECHILD, false};
  std::optional<base::Clock::time_point> due;
  if (settings_.runner_timeout) {
    due = live->started + std::chrono::duration_cast<base::Clock::duration>(settings_.runner_timeout->limit);
  }
  Watched watched;
  const base::Watch watch{.out = out,
                          .err = err,
                          .due = [&] { return due; },
                          .wake =
                              [&] {
                                if (!watched.timed_out) {
                                  watched.timed_out = true;
                                  signal(id, SIGTERM);
                                  due = base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(grace_);
                                } else {
                                  signal(id, SIGKILL);
                                  due.reset();
                                }
                              }};
  const KeptRunner& runner = live->runner;
  watched.error = base::watch(runner.end_fd(), runner.stdout_pipe(), runner.stderr_pipe(), watch);
  return watched;
}

void RunnerSupervisor::signal(RunnerId id, int signo) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = live_.find(id);
  if (found != live_.end()) found->second->runner.signal(signo);
}

Result<TreeEnd, int> RunnerSupervisor::reap_tree(RunnerId id, bool kill) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = live_.find(id);
  if (found == live_.end()) return vrk::err(ECHILD);
  KeptRunner& runner = found->second->runner;
  if (kill) runner.signal(SIGKILL);
  // The tree has ended, or was just killed: the wait is short.
  Result<TreeEnd, int> end = runner.wait();
  live_.erase(found);
  return end;
}

Result<int, int> RunnerSupervisor::reap(RunnerId id, bool kill) {
  Result<TreeEnd, int> end = reap_tree(id, kill);
  if (!end) return vrk::err(end.error());
  return end->status;
}

void RunnerSupervisor::interrupt(int signo) {
  std::vector<std::shared_ptr<Live>> targets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (const auto& [id, live] : live_) {
      if (live->runner.waited()) continue;
      live->runner.signal(signo);
      targets.push_back(live);
    }
  }
  // They all got the signal at once, so they share one grace period.
  const auto deadline = base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(grace_);
  bool all_ended = true;
  for (const std::shared_ptr<Live>& live : targets) {
    const auto left = std::max(deadline - base::Clock::now(), base::Clock::duration::zero());
    all_ended = live->runner.ended_within(left) && all_ended;
  }
  if (!all_ended) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::shared_ptr<Live>& live : targets) live->runner.signal(SIGKILL);
  }
  for (const std::shared_ptr<Live>& live : targets) live->runner.ended_within(std::nullopt);
  std::lock_guard<std::mutex> lock(mutex_);
  // A launch that took its own runner's end meanwhile has it already.
  for (const std::shared_ptr<Live>& live : targets) (void)live->runner.wait();
}

void RunnerSupervisor::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;
  kill_all_locked();
  // The process is about to end: its keeper is waited for, so that nothing
  // of the run outlives it.
  keeper_.close();
}

void RunnerSupervisor::kill_all_locked() {
  for (const auto& [id, live] : live_) {
    live->runner.signal(SIGKILL);
    (void)live->runner.wait();
  }
}

void RunnerSupervisor::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  refused_.notify_all();
}

bool RunnerSupervisor::stopping() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

std::size_t RunnerSupervisor::alive() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t count = 0;
  for (const auto& [id, live] : live_) count += live->runner.ended_within(std::chrono::nanoseconds::zero()) ? 0 : 1;
  return count;
}

}  // namespace vrk::e2e
