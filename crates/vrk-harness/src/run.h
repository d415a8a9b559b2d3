// The run loop: starts selected tests on their own threads, up to a limit at
// a time, hands every event to the report format and keeps the run state.
// run_tests is called on the harness's main thread; test threads only run
// their test and hand one completed test back, and a stop may come from one
// more thread through the run's channel.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "report.h"
#include "settings.h"
#include "vrk/harness.h"

namespace vrk::harness {

// How the harness starts each of its threads (the test threads and those
// that take stop signals): pthread_create, or a stand-in that tests make fail.
using CreateThread = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// Knobs that only tests of the harness turn.
struct RunHooks {
  // How long a test runs before the long-running warning (several threads);
  // the warning names it in whole seconds.
  std::chrono::nanoseconds warn_period = std::chrono::seconds(60);
  CreateThread create_thread = pthread_create;
};

inline constexpr std::size_t kDefaultStackSize = std::size_t{2} * 1024 * 1024;

// Carries completed tests from test threads to the run loop, and a stop from
// the entry's signal thread to the run loop. Shared by the three; every
// member may be called from any thread, each by the side it is meant for.
class RunChannel {
 public:
  using Clock = std::chrono::steady_clock;

  struct Delivery {
    std::size_t id = 0;       // the test's index in the plan
    CompletedTest test;       // `entry` not yet set
    bool after_stop = false;  // sent after stop(): the test was running then
  };

  // Test threads: hands a completed test to the run loop.
  void send(std::size_t id, CompletedTest test);

  // The signal thread, in this order. stop(signo) keeps the run from starting
  // further tests; it returns true the first time while the channel is open,
  // false once stopped or closed (the caller then ends the process itself).
  // interrupt(), once the suite's hook has returned, wakes the run loop to
  // report the tests still running as interrupted and finish the run.
  bool stop(int signo);
  void interrupt();

  // The run loop. The stopping signal, 0 while none came.
  int stop_signal() const { return stop_signal_.load(std::memory_order_acquire); }
  // The next test delivered before the stop; nullopt when `deadline` passed
  // first or the run was interrupted and nothing delivered before the stop
  // is left.
  std::optional<Delivery> receive(std::optional<Clock::time_point> deadline);
  // Whether interrupt() was called.
  bool interrupted();
  // Waits for interrupt(), then takes everything left.
  std::vector<Delivery> take_after_interrupt();

  // The entry, when a run and its reports are complete: closes the channel,
  // so that a later signal ends the process at once, and returns nullopt; or,
  // when a stop came first, waits for interrupt() and returns its signal.
  std::optional<int> close();

 private:
  bool deliverable() const { return !queue_.empty() && !queue_.front().after_stop; }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Delivery> queue_;
  std::atomic<int> stop_signal_{0};
  bool interrupted_ = false;
  bool closed_ = false;
};

struct RunPlan {
  const Settings* settings = nullptr;
  std::vector<TestEntry> tests;  // selected and ordered
  std::size_t filtered_out = 0;
  std::optional<std::uint64_t> shuffle_seed;
  std::size_t concurrency = 1;
  std::chrono::steady_clock::time_point start;  // taken before selection
  std::size_t stack_size = kDefaultStackSize;   // of each test thread
  bool backtraces = false;                      // failure reports carry one
  // What entries' run_with functions are called with (EntryHooks::context).
  TestContext context;
  // Where test threads deliver and a stop arrives; the run makes its own
  // when null.
  std::shared_ptr<RunChannel> channel;
  // EntryHooks::test_end and run_end; either may be empty.
  std::function<void(const TestEnd&)> test_end;
  std::function<void(const RunEnd&)> run_end;
};

struct RunError {
  enum class Kind : std::uint8_t {
    Io,     // writing a report or the log file failed: `io`
    Fatal,  // the harness cannot go on: `message`, for a main-thread report
  };
  Kind kind = Kind::Io;
  IoError io;
  std::string message;
};

struct RunOutcome {
  bool success = false;
  // Fail fast or a stop left tests running; the process must end without
  // waiting.
  bool tests_left_running = false;
  // The signal that stopped the run, 0 when none did.
  int stopped_by = 0;
};

// Runs the plan, reporting through `formatter` and `log` (may be null). A
// stop through the plan's channel ends the run early, with the tests still
// running reported as interrupted, those it kept from starting as not run
// (unless fail fast had ended the run first), and run finish reported as
// usual.
Result<RunOutcome, RunError> run_tests(const RunPlan& plan, Formatter& formatter, LogFile* log,
                                       const RunHooks& hooks = {});

// The stack size of test threads: the VRK_TEST_MIN_STACK byte count, else
// 2 MiB (also when the setting is no number), raised to the system's minimum
// and rounded up to whole pages.
std::size_t test_stack_size(const EnvLookup& env);

}  // namespace vrk::harness
