// The runner supervisor. Runners are started under the keeper
// (vrk/runtime/keeper.h), which hands back each with a channel: every signal
// goes through it to the runner's whole tree, and its end comes back on it.
// Starting and reaping happen under mutex_, so that a stop sees every runner
// and a runner's end is taken once, by its launch or by the stop. A record
// is shared with whoever waits for the runner outside the lock, and lives
// until the last of them lets go.
#include "vrk/runtime/supervisor.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "vrk/base/os_error.h"
#include "vrk/harness.h"
#include "vrk/runtime/launch.h"
#include "vrk/runtime/runner_folder.h"

namespace vrk::e2e {
namespace {

// "cards 2 and 0": the distinct ids of the cards `indices` names, in order.
std::string failed_cards(const CardPool& cards, const std::vector<std::size_t>& indices) {
  std::vector<std::string> ids;
  for (const std::size_t index : indices) {
    const std::string id = cards.id(index).value_or("");
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  std::string text = ids.size() == 1 ? "card " : "cards ";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += i + 1 == ids.size() ? " and " : ", ";
    text += ids[i];
  }
  return text;
}

// Makes the host's folder of card locks when it is missing, open to every
// user of the host as /tmp is: nullopt, or why it cannot be.
std::optional<std::string> make_cards_folder(const std::string& folder) {
  if (mkdir(folder.c_str(), 01777) == 0) {
    // Made with the process's umask taken off: the host's other users need it.
    if (chmod(folder.c_str(), 01777) != 0) return base::errno_message(errno);
    return std::nullopt;
  }
  if (errno != EEXIST) return base::errno_message(errno);
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0) return base::errno_message(errno);
  if (!S_ISDIR(info.st_mode)) return std::string("it is not a folder");
  return std::nullopt;
}

}  // namespace

DeviceGuard::DeviceGuard(RunnerSupervisor& supervisor, CardPool::Lease lease, TestCards& test,
                         std::unique_ptr<TestCards> own)
    : supervisor_(supervisor), own_(std::move(own)), test_(test), lease_(std::move(lease)) {
  const std::optional<std::string>& id = card();
  if (test_.attempt > 1) {
    std::string line = "attempt " + std::to_string(test_.attempt);
    if (id) line += " on card " + *id;
    line += ", after failing";
    if (id && !test_.failed_on.empty()) line += " on " + failed_cards(supervisor_.cards_, test_.failed_on);
    harness::print(line + "\n");
  }
  if (id) harness::print("card " + *id + "\n");
}

DeviceGuard::~DeviceGuard() {
  // A guard taken outside a test's attempts has no verdict to wait for.
  const bool failed = own_ == nullptr && std::uncaught_exceptions() > exceptions_;
  supervisor_.cards_.release(std::move(lease_), failed, test_);
}

const std::optional<std::string>& DeviceGuard::card() const { return supervisor_.cards_.id(lease_.index); }

int DeviceGuard::lock_fd() const { return supervisor_.cards_.lock_fd(lease_); }

void DeviceGuard::start_failed() const { supervisor_.cards_.start_failed(lease_.index); }

std::string own_keeper_path() {
  const Result<std::string, std::string> path = own_runner_dir(kKeeperPath);
  // A path that cannot be resolved stays as it is, which configure() refuses.
  return path ? *path : std::string(kKeeperPath);
}

RunnerSupervisor::RunnerSupervisor(std::string runner_dir, std::chrono::nanoseconds grace, std::string keeper)
    : runner_dir_(std::move(runner_dir)), grace_(grace), keeper_(std::move(keeper), grace) {}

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
  std::vector<CardSpec> cards;
  if (settings->cards.empty()) cards.push_back(CardSpec{std::nullopt, settings->device_lock});
  // Cards are the host's: without a lock pattern of their own, their lock
  // files are in the host's folder, where every process of the host finds
  // them.
  std::optional<std::string> pattern = settings->device_lock;
  if (!settings->cards.empty() && !pattern) {
    const std::string folder = host_cards_folder(settings->temp_dir);
    if (std::optional<std::string> problem = make_cards_folder(folder)) {
      return std::string(kCardsVariable) + " names cards, whose lock files are in the host's folder " + folder +
             " unless " + std::string(kDeviceLockVariable) +
             " names others, but that folder cannot be made: " + *problem + ".";
    }
    pattern = folder + "/card-" + std::string(kCardPlaceholder) + ".lock";
  }
  for (const std::string& id : settings->cards) {
    cards.push_back(CardSpec{id, card_lock_file(*pattern, id), !settings->device_lock});
  }
  if (std::optional<std::string> unusable = record_.configure(env, *settings)) return unusable;
  const std::optional<int> strikes = settings->card_strikes;
  if (std::optional<std::string> refused = cards_.configure(std::move(cards), strikes, settings->card_retries > 0,
                                                            [this](const std::string& card, const std::string& why) {
                                                              harness::card_out_of_service(card, why);
                                                              record_.card_out_of_service(card, why);
                                                            })) {
    if (settings->device_lock) {
      return unusable_setting(kDeviceLockVariable, *settings->device_lock, "a regular lock file; " + *refused);
    }
    return unusable_setting(kCardsVariable, env.get_string(kCardsVariable).value_or(settings->cards.front()),
                            "cards whose lock files are regular files; " + *refused);
  }
  settings_ = std::move(*settings);
  return std::nullopt;
}

DeviceGuard RunnerSupervisor::device(std::source_location where) {
  auto own = std::make_unique<TestCards>();
  TestCards& test = *own;
  Result<CardPool::Lease, CardError> lease = cards_.acquire(test);
  if (!lease) harness::fail(describe(lease.error()), where);
  return DeviceGuard(*this, std::move(*lease), test, std::move(own));
}

DeviceGuard RunnerSupervisor::device(TestCards& test, std::source_location where) {
  const base::Clock::time_point asked = base::Clock::now();
  Result<CardPool::Lease, CardError> lease = cards_.acquire(test);
  if (AttemptTrace* trace = attempt_trace()) trace->wait_time += base::Clock::now() - asked;
  if (!lease) harness::fail(describe(lease.error()), where);
  return DeviceGuard(*this, std::move(*lease), test, nullptr);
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
  // A tree whose end was taken counts as ended before the keeper has closed
  // its channel too.
  for (const auto& [id, live] : live_) {
    count += live->runner.waited() || live->runner.ended_within(std::chrono::nanoseconds::zero()) ? 0 : 1;
  }
  return count;
}

}  // namespace vrk::e2e
