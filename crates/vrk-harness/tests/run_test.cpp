#include "run.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "capture.h"

namespace vrk::harness {
namespace {

using namespace std::chrono_literals;

// Records the events as short lines.
class Recorder final : public Formatter {
 public:
  IoResult run_start(std::size_t count, std::optional<std::uint64_t>) override {
    events.push_back("run " + std::to_string(count));
    return {};
  }
  IoResult test_start(const TestEntry& entry) override {
    events.push_back("start " + std::string(entry.name));
    return {};
  }
  IoResult test_timeout(const TestEntry& entry, std::chrono::nanoseconds period) override {
    events.push_back("timeout " + std::string(entry.name));
    timeout_periods.push_back(period);
    return {};
  }
  IoResult test_result(const CompletedTest& test, const RunState&) override {
    static const char* kWords[] = {"ok", "failed", "failed-msg", "ignored", "bench", "time-limit", "not-run"};
    events.push_back("result " + std::string(test.entry->name) + " " + kWords[static_cast<int>(test.result.kind)]);
    results.push_back(test);
    if (on_result) on_result(test);
    return {};
  }
  Result<bool, IoError> run_finish(const RunState& state) override {
    events.push_back("finish");
    final_state = state;
    return state.succeeded();
  }

  std::vector<std::string> events;
  std::vector<CompletedTest> results;
  std::vector<std::chrono::nanoseconds> timeout_periods;
  RunState final_state;
  // Called after each result is recorded, on the run loop's thread.
  std::function<void(const CompletedTest&)> on_result;
};

TestEntry make(std::string_view name, TestFn run) {
  TestEntry entry;
  entry.name = name;
  entry.source_path = "t.cpp";
  entry.test_kind = TestKind::Integration;
  entry.run = run;
  return entry;
}

RunPlan plan_for(const Settings& settings, std::vector<TestEntry> tests, std::size_t concurrency) {
  RunPlan plan;
  plan.settings = &settings;
  plan.tests = std::move(tests);
  plan.concurrency = concurrency;
  plan.start = std::chrono::steady_clock::now();
  return plan;
}

void passes() {}
void fails() { fail("no"); }
void prints_from_two_threads() {
  print("one ");
  std::thread helper = spawn([] { eprint("two "); });
  helper.join();
  print("three");
}
void checks_its_thread() {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
  std::size_t stack = 0;
  pthread_attr_getstacksize(&attr, &stack);
  pthread_attr_destroy(&attr);
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  print(std::to_string(stack) + " " + name + " " + current_thread_name());
}

TEST(RunLoop, SerialRunReportsEachTestBetweenItsStartAndResult) {
  Settings settings;
  TestEntry ignored = make("ignored", run_body<fails>);
  ignored.ignore = true;
  RunPlan plan = plan_for(
      settings,
      {make("a", run_body<passes>), make("b", run_body<fails>), ignored, make("c", run_body<prints_from_two_threads>)},
      1);
  plan.filtered_out = 3;
  Recorder recorder;
  const auto outcome = run_tests(plan, recorder, nullptr);
  ASSERT_TRUE(outcome.ok());
  EXPECT_FALSE(outcome.value().success);
  EXPECT_EQ(recorder.events,
            (std::vector<std::string>{"run 4", "start a", "result a ok", "start b", "result b failed", "start ignored",
                                      "result ignored ignored", "start c", "result c ok", "finish"}));
  const RunState& state = recorder.final_state;
  EXPECT_EQ(state.total, 4u);
  EXPECT_EQ(state.passed, 2u);
  EXPECT_EQ(state.failed, 1u);
  EXPECT_EQ(state.ignored, 1u);
  EXPECT_EQ(state.filtered_out, 3u);
  EXPECT_TRUE(state.exec_time.has_value());
  EXPECT_EQ(recorder.results[3].output, "one two three");
  EXPECT_FALSE(recorder.results[0].exec_time.has_value());
  ASSERT_EQ(state.failures.size(), 1u);
  EXPECT_NE(state.failures[0].second.find("\nthread 'b' ("), std::string::npos);
  EXPECT_NE(state.failures[0].second.find(") panicked at crates/vrk-harness/tests/run_test.cpp:"), std::string::npos);
}

TEST(RunLoop, TestThreadsHaveTheirNameAndStack) {
  Settings settings;
  const std::string long_name = "a_test_name_longer_than_fifteen_bytes";
  RunPlan plan = plan_for(settings, {make(long_name, run_body<checks_its_thread>)}, 1);
  Recorder recorder;
  ASSERT_TRUE(run_tests(plan, recorder, nullptr).ok());
  ASSERT_EQ(recorder.results.size(), 1u);
  EXPECT_EQ(recorder.results[0].output, std::to_string(plan.stack_size) + " a_test_name_lon " + long_name);
  EXPECT_EQ(plan.stack_size, 2u * 1024 * 1024);
}

TEST(RunLoop, StackSizeSettingIsReadFromTheEnvironmentGiven) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const auto with = [](const std::optional<std::string>& value) {
    return [value](std::string_view name) -> std::optional<std::string> {
      return name == kEnvMinStack ? value : std::nullopt;
    };
  };
  EXPECT_EQ(test_stack_size(with(std::nullopt)), 2u * 1024 * 1024);
  EXPECT_EQ(test_stack_size(with("lots")), 2u * 1024 * 1024);
  EXPECT_EQ(test_stack_size(with("+8388608")), 8u * 1024 * 1024);
  EXPECT_EQ(test_stack_size(with("8388609")), std::size_t{8} * 1024 * 1024 + page);
  EXPECT_EQ(test_stack_size(with("1")), (PTHREAD_STACK_MIN + page - 1) / page * page);
  // Rounding up to a whole page must not wrap around to a tiny stack.
  EXPECT_GE(test_stack_size(with("18446744073709551615")), std::size_t{1} << 40);
}

std::mutex card;
void holds_card() {
  const std::scoped_lock hold(card);
  std::this_thread::sleep_for(250ms);
}

// Two at a time, three tests taking turns with one lock for longer than the
// warning period: every test is warned once, after its start, before its
// result.
TEST(RunLoop, EachLongRunningTestIsWarnedOnce) {
  Settings settings;
  RunPlan plan = plan_for(
      settings, {make("x", run_body<holds_card>), make("y", run_body<holds_card>), make("z", run_body<holds_card>)}, 2);
  Recorder recorder;
  ASSERT_TRUE(run_tests(plan, recorder, nullptr, RunHooks{150ms}).ok());
  // The report is told the period the warning is about.
  EXPECT_EQ(recorder.timeout_periods, std::vector<std::chrono::nanoseconds>(3, 150ms));
  for (const std::string name : {"x", "y", "z"}) {
    const auto& events = recorder.events;
    EXPECT_EQ(std::count(events.begin(), events.end(), "timeout " + name), 1) << name;
    const auto start = std::find(events.begin(), events.end(), "start " + name);
    const auto timeout = std::find(events.begin(), events.end(), "timeout " + name);
    const auto result = std::find(events.begin(), events.end(), "result " + name + " ok");
    EXPECT_TRUE(start < timeout && timeout < result) << name;
  }
  // Never more than two started and unfinished.
  int running = 0;
  for (const std::string& event : recorder.events) {
    if (event.starts_with("start")) ++running;
    if (event.starts_with("result")) --running;
    EXPECT_LE(running, 2);
  }
}

TEST(RunLoop, SerialRunsNeverWarn) {
  Settings settings;
  RunPlan plan = plan_for(settings, {make("x", run_body<holds_card>)}, 1);
  Recorder recorder;
  ASSERT_TRUE(run_tests(plan, recorder, nullptr, RunHooks{10ms}).ok());
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"run 1", "start x", "result x ok", "finish"}));
}

TEST(RunLoop, FailFastStopsAfterTheFirstFailure) {
  Settings settings;
  settings.fail_fast = true;
  for (const std::size_t threads : {std::size_t{1}, std::size_t{2}}) {
    // The passing tests take a while, so with two threads the failure is
    // the first result.
    RunPlan plan = plan_for(settings,
                            {make("a", run_body<fails>), make("b", run_body<holds_card>),
                             make("c", run_body<holds_card>), make("d", run_body<holds_card>)},
                            threads);
    Recorder recorder;
    const auto outcome = run_tests(plan, recorder, nullptr);
    ASSERT_TRUE(outcome.ok());
    EXPECT_FALSE(outcome.value().success);
    const auto& events = recorder.events;
    EXPECT_EQ(events.at(events.size() - 2), "result a failed") << threads;
    EXPECT_EQ(events.back(), "finish");
    EXPECT_EQ(std::count(events.begin(), events.end(), "start c"), 0) << threads;
    EXPECT_EQ(outcome.value().tests_left_running, threads == 2);
  }
}

TEST(RunLoop, EnsureTimeFailsTestsAtTheCriticalTime) {
  Settings settings;
  TimeOptions options;
  options.error_on_excess = true;
  options.integration = TimeThreshold{0ms, 0ms};
  settings.time_options = options;
  RunPlan plan = plan_for(settings, {make("a", run_body<passes>), make("b", run_body<fails>)}, 1);
  Recorder recorder;
  ASSERT_TRUE(run_tests(plan, recorder, nullptr).ok());
  EXPECT_EQ(recorder.events[2], "result a time-limit");
  EXPECT_EQ(recorder.events[4], "result b failed");
  EXPECT_TRUE(recorder.results[0].exec_time.has_value());
  EXPECT_EQ(recorder.final_state.time_failures.size(), 1u);
  EXPECT_EQ(recorder.final_state.failed, 2u);
}

TEST(RunLoop, BenchmarksRunLastInBenchmarksModeAndTestsAreIgnored) {
  Settings settings;
  settings.bench_benchmarks = true;
  settings.run_tests = false;
  TestEntry bench = make("bench", nullptr);
  bench.bench = [](Bencher& b) { b.iter([] {}); };
  RunPlan plan = plan_for(settings, {bench, make("a", run_body<fails>)}, 2);
  Recorder recorder;
  const auto outcome = run_tests(plan, recorder, nullptr);
  ASSERT_TRUE(outcome.ok());
  EXPECT_TRUE(outcome.value().success);
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"run 2", "start a", "result a ignored", "start bench",
                                                       "result bench bench", "finish"}));
  EXPECT_EQ(recorder.final_state.measured, 1u);
  EXPECT_GT(recorder.results[1].result.bench.median_ns, 0.0);
}

TEST(RunLoop, FailedWithMessageOutputEndsWithTheNote) {
  Settings settings;
  TestEntry entry = make("should", run_body<passes>);
  entry.expected_failure = ExpectedFailure::any();
  RunPlan plan = plan_for(settings, {entry}, 1);
  Recorder recorder;
  ASSERT_TRUE(run_tests(plan, recorder, nullptr).ok());
  ASSERT_EQ(recorder.final_state.failures.size(), 1u);
  EXPECT_EQ(recorder.final_state.failures[0].second, "note: test did not panic as expected at t.cpp:0:0");
}

// Tests standing for ones whose runner hangs: each counts itself in; the
// stand-in for the suite's interrupt hook lets `waits_for_runner` go (it
// then fails as its killed runner would make it), while `stuck` waits until
// the test that ran it is over. A run may return before such a body is
// done with this object, so each case waits for them all to have left it
// before the next case resets it or the program ends.
struct Hanging {
  std::mutex mutex;
  std::condition_variable changed;
  int waiting = 0;
  int left = 0;
  bool runners_killed = false;
  bool test_over = false;

  void reset() {
    const std::scoped_lock lock(mutex);
    waiting = left = 0;
    runners_killed = test_over = false;
  }
  void set(bool Hanging::*flag) {
    {
      const std::scoped_lock lock(mutex);
      this->*flag = true;
    }
    changed.notify_all();
  }
  // Notified under the lock, so that whoever sees `left` counted finds the
  // body done with the object.
  void wait_in(bool Hanging::*flag) {
    std::unique_lock lock(mutex);
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [&] { return this->*flag; });
    ++left;
    changed.notify_all();
  }
  void wait_for_waiting(int count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return waiting == count; });
  }
  void wait_for_left(int count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return left == count; });
  }
} hanging;

void waits_for_runner() {
  print("waiting\n");
  hanging.wait_in(&Hanging::runners_killed);
  fail("runner ended by a signal");
}

void stuck() {
  print("stuck\n");
  hanging.wait_in(&Hanging::test_over);
}

// A stop while tests run: nothing starts after it, what was delivered
// before it is reported as usual, every test running when it came is
// reported as interrupted by the signal, with its output so far, whether it
// ended meanwhile (its runner killed by the hook) or is still stuck, and the
// test it kept from starting is reported as not run.
TEST(RunLoop, AStopReportsTheRunningTestsAsInterruptedAndStartsNoMore) {
  const struct {
    std::size_t threads;
    std::vector<TestEntry> tests;
    int hanging;
    int signo;
    std::vector<std::string> events;
  } cases[] = {
      {1,
       {make("a", run_body<passes>), make("hang", run_body<waits_for_runner>), make("z", run_body<passes>)},
       1,
       SIGTERM,
       {"run 3", "start a", "result a ok", "start hang", "result hang failed-msg", "result z not-run", "finish"}},
      {2,
       {make("hang", run_body<waits_for_runner>), make("stuck", run_body<stuck>), make("z", run_body<passes>)},
       2,
       SIGINT,
       {"run 3", "start hang", "start stuck", "result hang failed-msg", "result stuck failed-msg", "result z not-run",
        "finish"}},
  };
  for (const auto& c : cases) {
    hanging.reset();
    Settings settings;
    RunPlan plan = plan_for(settings, c.tests, c.threads);
    plan.channel = std::make_shared<RunChannel>();
    // What the entry's signal thread does.
    std::thread signal_thread([&] {
      hanging.wait_for_waiting(c.hanging);
      EXPECT_TRUE(plan.channel->stop(c.signo));
      EXPECT_FALSE(plan.channel->stop(SIGHUP));
      hanging.set(&Hanging::runners_killed);
      std::this_thread::sleep_for(50ms);
      plan.channel->interrupt();
    });
    Recorder recorder;
    const auto outcome = run_tests(plan, recorder, nullptr);
    signal_thread.join();
    ASSERT_TRUE(outcome.ok());
    EXPECT_FALSE(outcome.value().success);
    EXPECT_EQ(outcome.value().stopped_by, c.signo);
    EXPECT_EQ(recorder.events, c.events) << c.threads;
    const std::string message = std::string("interrupted by ") + (c.signo == SIGTERM ? "SIGTERM" : "SIGINT");
    for (const CompletedTest& test : recorder.results) {
      if (test.result.kind != TestResult::Kind::FailedWithMessage) continue;
      EXPECT_EQ(test.result.message, message);
      EXPECT_TRUE(test.output.starts_with(test.entry->name == "stuck" ? "stuck\n" : "waiting\n")) << test.output;
    }
    EXPECT_EQ(recorder.final_state.failed, static_cast<std::size_t>(c.hanging));
    EXPECT_EQ(recorder.final_state.ignored, 1u);
    EXPECT_EQ(recorder.final_state.not_run, 1u);
    EXPECT_EQ(recorder.results.back().result.message, "not run: " + message);
    EXPECT_EQ(outcome.value().tests_left_running, c.threads == 2);
    hanging.set(&Hanging::test_over);
    hanging.wait_for_left(c.hanging);
  }
}

// A stop that comes as the first result is reported (the formatter stands
// in for the signal thread): the tests it kept from starting are reported
// as not run after the running one, in the order they would have started,
// benchmarks last, an ignored entry too, and the counts add up to the
// selected tests. After fail fast, the tests it left are not reported, as in
// any run fail fast ends.
TEST(RunLoop, AStopReportsTheTestsItKeptFromStartingAsNotRun) {
  const struct {
    std::size_t threads;
    bool fail_fast;
    std::vector<std::string> events;
  } cases[] = {
      {1,
       false,
       {"run 5", "start a", "result a failed", "result hang not-run", "result b not-run", "result ignored not-run",
        "result m not-run", "finish"}},
      {1, true, {"run 5", "start a", "result a failed", "finish"}},
      {2,
       false,
       {"run 5", "start a", "start hang", "result a failed", "result hang failed-msg", "result b not-run",
        "result ignored not-run", "result m not-run", "finish"}},
      {2, true, {"run 5", "start a", "start hang", "result a failed", "result hang failed-msg", "finish"}},
  };
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.threads) + " thread(s), fail fast " + std::to_string(c.fail_fast);
    hanging.reset();
    Settings settings;
    settings.bench_benchmarks = true;
    settings.fail_fast = c.fail_fast;
    TestEntry bench = make("m", nullptr);
    bench.bench = [](Bencher& b) { b.iter([] {}); };
    TestEntry ignored = make("ignored", run_body<passes>);
    ignored.ignore = true;
    ignored.ignore_message = "needs a second card";
    RunPlan plan = plan_for(settings,
                            {bench, make("a", run_body<fails>), make("hang", run_body<waits_for_runner>),
                             make("b", run_body<passes>), ignored},
                            c.threads);
    plan.channel = std::make_shared<RunChannel>();
    Recorder recorder;
    recorder.on_result = [&](const CompletedTest& test) {
      if (test.entry->name != "a") return;
      EXPECT_TRUE(plan.channel->stop(SIGTERM));
      hanging.set(&Hanging::runners_killed);
      plan.channel->interrupt();
    };
    const auto outcome = run_tests(plan, recorder, nullptr);
    ASSERT_TRUE(outcome.ok()) << what;
    EXPECT_EQ(outcome.value().stopped_by, SIGTERM) << what;
    EXPECT_EQ(recorder.events, c.events) << what;
    const RunState& state = recorder.final_state;
    const auto not_run = static_cast<std::size_t>(
        std::count_if(recorder.results.begin(), recorder.results.end(),
                      [](const CompletedTest& test) { return test.result.kind == TestResult::Kind::NotRun; }));
    EXPECT_EQ(state.not_run, not_run) << what;
    EXPECT_EQ(state.ignored, not_run) << what;
    for (const CompletedTest& test : recorder.results) {
      if (test.result.kind != TestResult::Kind::NotRun) continue;
      EXPECT_EQ(test.result.message, "not run: interrupted by SIGTERM") << what;
      EXPECT_EQ(test.output, "") << what;
      EXPECT_FALSE(test.exec_time.has_value()) << what;
    }
    if (!c.fail_fast) {
      EXPECT_EQ(state.not_run_reason, "interrupted by SIGTERM") << what;
      EXPECT_EQ(state.passed + state.failed + state.ignored + state.measured, state.total) << what;
    }
    hanging.set(&Hanging::test_over);
    hanging.wait_for_left(c.threads == 2 ? 1 : 0);
  }
}

TEST(RunChannel, ClosingDecidesWhatALaterSignalDoes) {
  // Closed first: a later stop is refused, so the signal thread ends the
  // process by the signal itself.
  RunChannel closed;
  EXPECT_EQ(closed.close(), std::nullopt);
  EXPECT_FALSE(closed.stop(SIGTERM));

  // Stopped first: closing waits for the hook to return and hands back the
  // signal to end the process by.
  RunChannel stopped;
  ASSERT_TRUE(stopped.stop(SIGHUP));
  std::thread hook([&] {
    std::this_thread::sleep_for(50ms);
    stopped.interrupt();
  });
  EXPECT_EQ(stopped.close(), SIGHUP);
  EXPECT_TRUE(stopped.interrupted());
  hook.join();

  // Stopped before the run began: it starts nothing, reports its test as not
  // run and finishes at once.
  Settings settings;
  RunPlan plan = plan_for(settings, {make("a", run_body<passes>)}, 2);
  plan.channel = std::make_shared<RunChannel>();
  ASSERT_TRUE(plan.channel->stop(SIGTERM));
  plan.channel->interrupt();
  Recorder recorder;
  const auto outcome = run_tests(plan, recorder, nullptr);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"run 1", "result a not-run", "finish"}));
  EXPECT_TRUE(outcome.value().success);
  EXPECT_EQ(outcome.value().stopped_by, SIGTERM);
}

}  // namespace
}  // namespace vrk::harness
