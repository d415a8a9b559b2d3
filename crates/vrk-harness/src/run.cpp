// Test threads are plain pthreads because a test thread needs a name and a
// stack size, which std::thread cannot give. Each thread owns a copy of what
// it needs, so a thread that fail fast or a stop leaves behind touches
// nothing of the run loop's; only its capture buffer, which guards itself,
// is shared, so that a test still running when the run is stopped can be
// reported with what it printed.
#include "run.h"

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "attempts.h"
#include "capture.h"
#include "failure.h"
#include "vrk/base/signal.h"

namespace vrk::harness {

namespace {

using Clock = std::chrono::steady_clock;

using Completed = RunChannel::Delivery;

// "SIGTERM" for SIGTERM.
std::string signal_name(int signo) {
  const std::optional<std::string_view> name = base::signal_name(signo);
  return name ? std::string(*name) : "signal " + std::to_string(signo);
}

// Everything a test thread needs, owned by that thread.
struct Job {
  std::size_t id = 0;
  TestEntry entry;
  std::shared_ptr<CaptureBuffer> capture;  // null when capture is off
  std::optional<TimeOptions> time_options;
  bool backtraces = false;
  std::shared_ptr<RunChannel> channel;
  TestContext context;
};

// Runs one test on the calling thread and sends its completed test.
void run_job(const Job& job) {
  const std::shared_ptr<CaptureBuffer>& capture = job.capture;
  set_capture(capture);
  AttemptScope attempts(job.entry, capture);

  Outcome outcome;
  const auto start = Clock::now();
  bool sent = false;
  try {
    if (job.entry.run != nullptr || job.entry.run_with != nullptr) {
      auto returned = job.entry.run != nullptr ? job.entry.run() : job.entry.run_with(job.context);
      if (!returned) {
        outcome.aborted = true;
        outcome.caught.message = std::move(returned).error();
        outcome.caught.type_name = "std::string";
      }
    } else if (job.entry.bench != nullptr) {
      Bencher once(Bencher::Mode::Once);
      job.entry.bench(once);
    }
  } catch (abi::__forced_unwind&) {
    // The thread is being ended (pthread_exit): report the test as failed so
    // the run loop is not left waiting, and let the unwinding go on.
    set_capture(nullptr);
    job.channel->send(job.id, CompletedTest{nullptr, TestResult{TestResult::Kind::Failed, {}, {}}, std::nullopt,
                                            capture ? capture->take() : std::string()});
    sent = true;
    throw;
  } catch (...) {
    outcome.aborted = true;
    outcome.caught = catch_current();
    write_failure_report(outcome.caught, Location::of_entry(job.entry));
  }
  if (sent) return;

  std::optional<std::chrono::nanoseconds> exec_time;
  if (job.time_options) exec_time = Clock::now() - start;
  set_capture(nullptr);

  TestResult result = judge(job.entry, outcome);
  if (result.kind == TestResult::Kind::Ok && job.time_options && job.time_options->error_on_excess &&
      job.time_options->is_critical(job.entry.test_kind, *exec_time)) {
    result.kind = TestResult::Kind::TimeLimitExceeded;
  }
  CompletedTest completed{nullptr, std::move(result), exec_time, capture ? capture->take() : std::string()};
  completed.elapsed = Clock::now() - start;
  if (outcome.aborted) completed.failure = outcome.caught.message;
  completed.verdict = attempts.verdict();
  completed.attempts = attempts.take(completed.output);
  job.channel->send(job.id, std::move(completed));
}

void* thread_main(void* raw) {
  const std::unique_ptr<Job> job(static_cast<Job*>(raw));
  // The kernel keeps 15 bytes of a thread's name; reports use the full one.
  const std::string name(job->entry.name);
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  set_current_thread_name(name);
  set_backtraces_enabled(job->backtraces);
  run_job(*job);
  return nullptr;
}

class Loop {
 public:
  Loop(const RunPlan& plan, Formatter& formatter, LogFile* log, const RunHooks& hooks)
      : plan_(plan),
        settings_(*plan.settings),
        formatter_(formatter),
        log_(log),
        hooks_(hooks),
        channel_(plan.channel ? plan.channel : std::make_shared<RunChannel>()),
        echo_child_output_(settings_.format == OutputFormat::Pretty || settings_.format == OutputFormat::Terse) {
    state_.total = plan.tests.size();
    state_.filtered_out = plan.filtered_out;
    state_.settings = plan.settings;
  }

  // Tests that fail fast or a stop left running are not waited for; they
  // clean up after themselves when they end.
  ~Loop() {
    for (const auto& [id, running] : running_) pthread_detach(running.thread);
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  Result<RunOutcome, RunError> run() {
    if (auto written = formatter_.run_start(plan_.tests.size(), plan_.shuffle_seed); !written) {
      return io_error(written.error());
    }
    std::deque<std::size_t> tests;
    std::vector<std::size_t> benches;
    for (std::size_t id = 0; id < plan_.tests.size(); ++id) {
      if (settings_.bench_benchmarks && plan_.tests[id].bench != nullptr) {
        benches.push_back(id);
      } else {
        tests.push_back(id);
      }
    }

    // The order the tests would have started in, which is the order a stop
    // reports those it kept from starting.
    order_.assign(tests.begin(), tests.end());
    order_.insert(order_.end(), benches.begin(), benches.end());
    started_.assign(plan_.tests.size(), false);
    started_at_.assign(plan_.tests.size(), Clock::time_point());

    auto ran = plan_.concurrency <= 1 ? run_serially(tests) : run_concurrently(tests);
    if (!ran) return vrk::err(std::move(ran).error());
    bool failed_fast = !ran.value();
    for (std::size_t i = 0; i < benches.size() && !failed_fast && channel_->stop_signal() == 0; ++i) {
      const std::size_t id = benches[i];
      if (auto written = formatter_.test_start(plan_.tests[id]); !written) return io_error(written.error());
      started_[id] = true;
      started_at_[id] = Clock::now();
      auto reported = report(run_benchmark(id));
      if (!reported) return vrk::err(std::move(reported).error());
      failed_fast = !reported.value();
    }

    // Decided once: a stop that comes later is the entry's to handle.
    const int stopped_by = channel_->stop_signal();
    if (stopped_by != 0) {
      if (auto reported = report_interrupted(stopped_by, !failed_fast); !reported) {
        return vrk::err(std::move(reported).error());
      }
    }

    if (auto reported = report_card_events(); !reported) return vrk::err(std::move(reported).error());
    state_.exec_time = Clock::now() - plan_.start;
    auto finished = formatter_.run_finish(state_);
    if (!finished) return io_error(finished.error());
    if (plan_.run_end) {
      plan_.run_end(RunEnd{.passed = state_.passed + state_.measured,
                           .failed = state_.failed,
                           .ignored = state_.ignored - state_.not_run,
                           .not_run = state_.not_run,
                           .filtered_out = state_.filtered_out,
                           .duration = *state_.exec_time,
                           .stop_signal = stopped_by});
    }
    return RunOutcome{finished.value(), !running_.empty(), stopped_by};
  }

 private:
  static Result<RunOutcome, RunError> io_error(const IoError& error) {
    return vrk::err(RunError{RunError::Kind::Io, error, {}});
  }

  // Each returns whether the run goes on (false: fail fast stopped it). A
  // stop ends them early too: no test starts after it, and they return once
  // the run is interrupted, leaving the tests still running to
  // report_interrupted.
  Result<bool, RunError> run_serially(std::deque<std::size_t>& tests) {
    for (const std::size_t id : tests) {
      if (channel_->stop_signal() != 0) break;
      if (auto written = formatter_.test_start(plan_.tests[id]); !written) {
        return vrk::err(RunError{RunError::Kind::Io, written.error(), {}});
      }
      if (auto started = start(id); !started) return vrk::err(std::move(started).error());
      std::optional<Completed> completed = receive(std::nullopt);
      if (!completed) break;
      auto reported = report(std::move(*completed));
      if (!reported || !reported.value()) return reported;
    }
    return true;
  }

  Result<bool, RunError> run_concurrently(std::deque<std::size_t>& tests) {
    std::deque<std::pair<std::size_t, Clock::time_point>> deadlines;
    while (!tests.empty() || pending_ > 0) {
      while (pending_ < plan_.concurrency && !tests.empty() && channel_->stop_signal() == 0) {
        const std::size_t id = tests.front();
        tests.pop_front();
        if (auto written = formatter_.test_start(plan_.tests[id]); !written) {
          return vrk::err(RunError{RunError::Kind::Io, written.error(), {}});
        }
        if (auto started = start(id); !started) return vrk::err(std::move(started).error());
        deadlines.emplace_back(id, Clock::now() + hooks_.warn_period);
      }
      if (pending_ == 0) break;  // stopped with tests left that may not start
      std::optional<Completed> completed;
      while (!completed) {
        const std::optional<Clock::time_point> next =
            deadlines.empty() ? std::nullopt : std::optional(deadlines.front().second);
        completed = receive(next);
        if (!completed && channel_->interrupted()) return true;
        // Deadlines are in start order, so the passed ones are at the front.
        const auto now = Clock::now();
        while (!deadlines.empty() && deadlines.front().second <= now) {
          const std::size_t id = deadlines.front().first;
          deadlines.pop_front();
          if (completed && completed->id == id) continue;
          if (!running_.contains(id)) continue;
          if (auto written = formatter_.test_timeout(plan_.tests[id], hooks_.warn_period); !written) {
            return vrk::err(RunError{RunError::Kind::Io, written.error(), {}});
          }
        }
      }
      std::erase_if(deadlines, [&](const auto& deadline) { return deadline.first == completed->id; });
      auto reported = report(std::move(*completed));
      if (!reported || !reported.value()) return reported;
    }
    return true;
  }

  // Starts test `id`: ignored ones complete at once, the others on a thread
  // of their own, or on this thread when the system is short of threads.
  Result<void, RunError> start(std::size_t id) {
    const TestEntry& entry = plan_.tests[id];
    ++pending_;
    started_[id] = true;
    started_at_[id] = Clock::now();
    if (!settings_.run_tests || entry.ignore) {
      channel_->send(id, CompletedTest{nullptr, TestResult{TestResult::Kind::Ignored, {}, {}}, std::nullopt, {}});
      return {};
    }
    std::shared_ptr<CaptureBuffer> capture;
    if (!settings_.nocapture) capture = std::make_shared<CaptureBuffer>(echo_child_output_);
    auto job = std::make_unique<Job>(
        Job{id, entry, capture, settings_.time_options, plan_.backtraces, channel_, plan_.context});
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, plan_.stack_size);
    pthread_t thread;
    const int rc = hooks_.create_thread(&thread, &attr, thread_main, job.get());
    pthread_attr_destroy(&attr);
    if (rc == 0) {
      static_cast<void>(job.release());  // the thread owns it now
      running_.emplace(id, Running{thread, std::move(capture)});
      return {};
    }
    if (rc != EAGAIN) {
      --pending_;
      return vrk::err(RunError{
          RunError::Kind::Fatal, {}, "failed to spawn thread to run test: " + IoError::from_errno(rc).description});
    }
    std::string own_name = current_thread_name();
    const bool own_backtraces = backtraces_enabled();
    set_current_thread_name(std::string(entry.name));
    set_backtraces_enabled(plan_.backtraces);
    run_job(*job);
    set_current_thread_name(std::move(own_name));
    set_backtraces_enabled(own_backtraces);
    return {};
  }

  std::optional<Completed> receive(std::optional<Clock::time_point> deadline) {
    auto completed = channel_->receive(deadline);
    if (!completed) return completed;
    joined(*completed);
    return completed;
  }

  // Books a delivered test: its thread, which has ended or is about to, is
  // joined, and its result gets its entry.
  void joined(Completed& completed) {
    --pending_;
    if (const auto running = running_.find(completed.id); running != running_.end()) {
      pthread_join(running->second.thread, nullptr);
      running_.erase(running);
    }
    completed.test.entry = &plan_.tests[completed.id];
  }

  // Reports the run's end after a stop: what was delivered before it as
  // usual, every test running when it came as failed with
  // "interrupted by <SIGNAME>" and what it had captured, and, with
  // `not_run`, every test it kept from starting as not run. A test that
  // delivered in the meantime, most likely because the interrupt hook ended
  // what it waited for, counts as running.
  Result<void, RunError> report_interrupted(int signo, bool not_run) {
    std::map<std::size_t, std::string> cut;  // by start order: what each had captured
    for (const auto& [id, running] : running_) cut[id] = running.capture ? running.capture->contents() : std::string();
    for (Completed& delivered : channel_->take_after_interrupt()) {
      joined(delivered);
      if (delivered.after_stop && delivered.test.result.kind != TestResult::Kind::Ignored) {
        cut[delivered.id] = std::move(delivered.test.output);
        continue;
      }
      cut.erase(delivered.id);
      if (auto reported = report(std::move(delivered)); !reported) return vrk::err(std::move(reported).error());
    }
    const std::string message = "interrupted by " + signal_name(signo);
    for (auto& [id, output] : cut) {
      CompletedTest test{&plan_.tests[id], TestResult{TestResult::Kind::FailedWithMessage, message, {}}, std::nullopt,
                         std::move(output)};
      if (auto reported = report(Completed{id, std::move(test)}); !reported) {
        return vrk::err(std::move(reported).error());
      }
    }
    // After fail fast, the tests left were not started because of it, and
    // are left out as in any run it ended.
    if (!not_run) return {};
    state_.not_run_reason = message;
    for (const std::size_t id : order_) {
      if (started_[id]) continue;
      CompletedTest test{
          &plan_.tests[id], TestResult{TestResult::Kind::NotRun, "not run: " + message, {}}, std::nullopt, {}};
      if (auto reported = report(Completed{id, std::move(test)}); !reported) {
        return vrk::err(std::move(reported).error());
      }
    }
    return {};
  }

  Completed run_benchmark(std::size_t id) {
    const TestEntry& entry = plan_.tests[id];
    if (entry.ignore)
      return Completed{id, CompletedTest{&entry, TestResult{TestResult::Kind::Ignored, {}, {}}, {}, {}}};
    std::shared_ptr<CaptureBuffer> capture;
    if (!settings_.nocapture) capture = std::make_shared<CaptureBuffer>(echo_child_output_);
    set_capture(capture);
    std::string own_name = current_thread_name();
    set_current_thread_name(std::string(entry.name));
    TestResult result{TestResult::Kind::Bench, {}, {}};
    try {
      Bencher bencher(Bencher::Mode::Measure);
      entry.bench(bencher);
      result.bench = bencher.summary();
    } catch (...) {
      write_failure_report(catch_current(), Location::of_entry(entry));
      result = TestResult{TestResult::Kind::Failed, {}, {}};
    }
    set_current_thread_name(std::move(own_name));
    set_capture(nullptr);
    return Completed{id,
                     CompletedTest{&entry, std::move(result), std::nullopt, capture ? capture->take() : std::string()}};
  }

  // Logs and reports one result and counts it. Returns whether the run
  // goes on.
  Result<bool, RunError> report(Completed completed) {
    CompletedTest& test = completed.test;
    if (auto written = report_card_events(); !written) return vrk::err(std::move(written).error());
    if (!test.attempts.empty()) {
      RunState::Retried retried{test.entry, test.verdict, {}};
      retried.attempts.reserve(test.attempts.size());
      for (const ReportedAttempt& one : test.attempts) retried.attempts.push_back(one.attempt);
      state_.retried.push_back(std::move(retried));
    }
    if (log_ != nullptr) {
      if (auto written = log_->write_result(test); !written) {
        return vrk::err(RunError{RunError::Kind::Io, written.error(), {}});
      }
    }
    if (auto written = formatter_.test_result(test, state_); !written) {
      return vrk::err(RunError{RunError::Kind::Io, written.error(), {}});
    }
    if (plan_.test_end) plan_.test_end(test_end(completed.id, test));
    switch (test.result.kind) {
      case TestResult::Kind::Ok:
        ++state_.passed;
        state_.not_failures.emplace_back(test.entry, std::move(test.output));
        break;
      case TestResult::Kind::Ignored:
        ++state_.ignored;
        state_.ignores.emplace_back(test.entry, std::move(test.output));
        break;
      case TestResult::Kind::NotRun:
        ++state_.ignored;
        ++state_.not_run;
        break;
      case TestResult::Kind::Bench: ++state_.measured; break;
      case TestResult::Kind::Failed:
        ++state_.failed;
        state_.failures.emplace_back(test.entry, std::move(test.output));
        break;
      case TestResult::Kind::FailedWithMessage:
        ++state_.failed;
        state_.failures.emplace_back(test.entry, std::move(test.output) + "note: " + test.result.message);
        break;
      case TestResult::Kind::TimeLimitExceeded:
        ++state_.failed;
        state_.time_failures.emplace_back(test.entry, std::move(test.output));
        break;
    }
    return !(settings_.fail_fast && test.result.counts_as_failed());
  }

  // What EntryHooks::test_end is told of test `id`.
  TestEnd test_end(std::size_t id, const CompletedTest& test) const {
    TestEnd end{.name = test.entry->name, .verdict = test.verdict};
    const bool started = started_[id] && test.result.kind != TestResult::Kind::NotRun;
    end.duration = test.elapsed.value_or(started ? Clock::now() - started_at_[id] : Clock::duration::zero());
    switch (test.result.kind) {
      case TestResult::Kind::Ok:
      case TestResult::Kind::Bench: end.outcome = TestOutcome::Passed; break;
      case TestResult::Kind::Ignored: end.outcome = TestOutcome::Ignored; break;
      case TestResult::Kind::NotRun:
        end.outcome = TestOutcome::NotRun;
        end.message = test.result.message;
        break;
      case TestResult::Kind::FailedWithMessage:
        end.outcome = TestOutcome::Failed;
        end.message = test.result.message;
        break;
      case TestResult::Kind::Failed:
      case TestResult::Kind::TimeLimitExceeded:
        end.outcome = TestOutcome::Failed;
        end.message = test.failure;
        break;
    }
    return end;
  }

  // Hands the cards taken out of service since the last call to the format.
  Result<void, RunError> report_card_events() {
    for (CardEvent& event : take_card_events()) {
      if (auto written = formatter_.card_event(event); !written) {
        return vrk::err(RunError{RunError::Kind::Io, written.error(), {}});
      }
      state_.cards_out.push_back(std::move(event));
    }
    return {};
  }

  const RunPlan& plan_;
  const Settings& settings_;
  Formatter& formatter_;
  LogFile* log_;
  const RunHooks& hooks_;
  RunState state_;
  std::shared_ptr<RunChannel> channel_;
  bool echo_child_output_;
  // Tests running on threads of their own, by start order.
  struct Running {
    pthread_t thread;
    std::shared_ptr<CaptureBuffer> capture;  // null when capture is off
  };
  std::map<std::size_t, Running> running_;
  std::size_t pending_ = 0;
  std::vector<std::size_t> order_;             // ids in the order they start: tests, then benchmarks
  std::vector<bool> started_;                  // by id
  std::vector<Clock::time_point> started_at_;  // by id, once started
};

}  // namespace

void RunChannel::send(std::size_t id, CompletedTest test) {
  {
    const std::scoped_lock lock(mutex_);
    queue_.push_back(Delivery{id, std::move(test), stop_signal_.load(std::memory_order_relaxed) != 0});
  }
  ready_.notify_one();
}

bool RunChannel::stop(int signo) {
  const std::scoped_lock lock(mutex_);
  if (closed_ || stop_signal_.load(std::memory_order_relaxed) != 0) return false;
  stop_signal_.store(signo, std::memory_order_release);
  return true;
}

void RunChannel::interrupt() {
  {
    const std::scoped_lock lock(mutex_);
    interrupted_ = true;
  }
  ready_.notify_all();
}

std::optional<RunChannel::Delivery> RunChannel::receive(std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  const auto ready = [&] { return deliverable() || interrupted_; };
  if (deadline) {
    if (!ready_.wait_until(lock, *deadline, ready)) return std::nullopt;
  } else {
    ready_.wait(lock, ready);
  }
  if (!deliverable()) return std::nullopt;
  Delivery delivery = std::move(queue_.front());
  queue_.pop_front();
  return delivery;
}

bool RunChannel::interrupted() {
  const std::scoped_lock lock(mutex_);
  return interrupted_;
}

std::vector<RunChannel::Delivery> RunChannel::take_after_interrupt() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return interrupted_; });
  std::vector<Delivery> left(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  return left;
}

std::optional<int> RunChannel::close() {
  std::unique_lock lock(mutex_);
  if (stop_signal_.load(std::memory_order_relaxed) == 0) {
    closed_ = true;
    return std::nullopt;
  }
  ready_.wait(lock, [&] { return interrupted_; });
  return stop_signal_.load(std::memory_order_relaxed);
}

std::size_t test_stack_size(const EnvLookup& env) {
  const std::optional<std::string> value = env(kEnvMinStack);
  if (!value) return kDefaultStackSize;
  const auto parsed = parse_setting_number(*value);
  if (!parsed) return kDefaultStackSize;
  // pthreads refuses stacks below its minimum or not a whole number of pages.
  // A size so large that rounding it up would wrap is held a page below the
  // top of the address space; pthread_create then fails for want of memory
  // rather than getting a tiny stack.
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t largest = std::numeric_limits<std::size_t>::max() / page * page;
  const auto bytes = std::clamp<std::uint64_t>(*parsed, PTHREAD_STACK_MIN, largest);
  return static_cast<std::size_t>((bytes + page - 1) / page * page);
}

Result<RunOutcome, RunError> run_tests(const RunPlan& plan, Formatter& formatter, LogFile* log, const RunHooks& hooks) {
  return Loop(plan, formatter, log, hooks).run();
}

}  // namespace vrk::harness
