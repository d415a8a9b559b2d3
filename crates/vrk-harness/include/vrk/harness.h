// The test harness: takes a catalogue of TestEntry records, selects, orders
// and runs them on worker threads with their output captured, and reports the
// run. Test bodies fail by throwing (fail() below); the harness's main thread
// does all reporting, test threads only run their test.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <typeinfo>
#include <utility>

#include "vrk/base/environment.h"
#include "vrk/result.h"

namespace vrk::harness {

enum class TestKind : std::uint8_t { Unit, Integration, DocTest, Unknown };

// Whether a test passes only by failing.
struct ExpectedFailure {
  enum class Kind : std::uint8_t { None, Any, WithText };
  Kind kind = Kind::None;
  std::string_view text{};  // the text the failure message must contain (WithText)

  static constexpr ExpectedFailure none() { return {}; }
  static constexpr ExpectedFailure any() { return {Kind::Any, {}}; }
  static constexpr ExpectedFailure containing(std::string_view text) { return {Kind::WithText, text}; }
};

class Bencher;

// What a program hands the test functions of its catalogue that take one
// (TestEntry::run_with): an object of its own, given to test_main through
// EntryHooks::context and passed to every such function as it is. A copy
// refers to the same object, which outlives the run.
class TestContext {
 public:
  TestContext() = default;
  template <class T>
  static TestContext of(T& object) {
    return TestContext(&object, &typeid(T));
  }
  // The object when it is a T; null when it is something else or nothing.
  template <class T>
  T* get() const {
    return type_ != nullptr && *type_ == typeid(T) ? static_cast<T*>(object_) : nullptr;
  }

 private:
  TestContext(void* object, const std::type_info* type) : object_(object), type_(type) {}
  void* object_ = nullptr;
  const std::type_info* type_ = nullptr;
};

// A test's run function: returns success, or a failure text (which the
// harness counts as a failure but does not show). A body fails by throwing,
// normally through fail(); run may throw too.
using TestFn = Result<void, std::string> (*)();
// The same for a test that takes the program's context.
using ContextTestFn = Result<void, std::string> (*)(const TestContext& context);
// A benchmark's run function, handed the benchmark control.
using BenchFn = void (*)(Bencher&);

// One catalogue record. Everything is a literal, so a catalogue can be a
// constexpr table.
struct TestEntry {
  std::string_view name;
  bool ignore = false;
  std::optional<std::string_view> ignore_message{};
  ExpectedFailure expected_failure{};
  bool compile_fail = false;  // documentation example expected not to compile
  bool no_run = false;        // documentation example only compiled
  std::string_view source_path{};
  std::uint32_t start_line = 0;
  std::uint32_t start_col = 0;
  std::uint32_t end_line = 0;
  std::uint32_t end_col = 0;
  TestKind test_kind = TestKind::Unknown;
  TestFn run = nullptr;              // a test
  BenchFn bench = nullptr;           // a benchmark (run stays null)
  ContextTestFn run_with = nullptr;  // a test given EntryHooks::context, unless run is set too
};

// Adapts a body that takes and returns nothing to a TestFn.
template <void (*Body)()>
Result<void, std::string> run_body() {
  Body();
  return {};
}

struct RunStart;
struct TestEnd;
struct RunEnd;

// What a suite adds to the harness entry. Every member is optional.
struct EntryHooks {
  // Called once on the main thread, after the command line parsed into a run
  // or a listing and before anything is listed or run, with the entry's one
  // environment snapshot. Returns an error text to stop the harness as for
  // any unusable setting (a failure report of the main thread on standard
  // error, exit status 101, nothing run), or nullopt to go on.
  std::function<std::optional<std::string>(const vrk::base::Environment&)> configure;
  // Called once when SIGINT, SIGTERM or SIGHUP stops a run, on a thread of
  // the harness (not in a signal handler), after the harness stopped starting
  // tests and before it reports the interrupted ones. It must end what the
  // running tests started outside the process (the suite: forward the signal
  // to its live runners, kill those that outlive their grace period, reap
  // them, and refuse new launches) and return.
  std::function<void(int signo)> interrupt;
  // What every entry's run_with is called with: lets a suite hand its bodies
  // the objects main owns instead of reaching them through globals.
  TestContext context;
  // Called on the main thread right before the harness ends the process with
  // an exit status, while tests may still be running (fail fast, a fatal
  // error, a report that cannot be written): it must end what they started
  // outside the process and keep them from starting more, and return.
  std::function<void()> before_exit;
  // What a suite keeps of a run for a record of its own, each called on the
  // main thread. run_start: once a run's tests are selected and before any
  // report is written or any test runs; an error text stops the harness as
  // configure's does. test_end: each test's result, after the reports have
  // it. run_end: once the run is reported, stopped or not (not when writing a
  // report failed).
  std::function<std::optional<std::string>(const RunStart&)> run_start;
  std::function<void(const TestEnd&)> test_end;
  std::function<void(const RunEnd&)> run_end;
};

// The environment variables the harness reads as settings of its own (and
// those a test engine hands it), for a suite that tells them from what it
// passes on. Constant.
std::span<const std::string_view> setting_variables();

// The harness entry. Reads the process's arguments and environment itself.
// Returns only after a successful run, a listing or help; in every other case
// it ends the process with exit status 101, or, for a run stopped by SIGINT,
// SIGTERM or SIGHUP, by that signal once the run is reported. Call it from
// the main thread before the process starts any other thread: a run blocks
// those three signals in every thread and waits for them on one of its own.
void test_main(std::span<const TestEntry> catalogue, const EntryHooks& hooks);
// test_main(catalogue, {}).
void test_main(std::span<const TestEntry> catalogue);

// The failure of a test body, carrying where the failing check stands. Thrown
// by fail(); the harness catches it on the test's thread, so the throw unwinds
// the body and releases everything it holds.
class TestFailure : public std::exception {
 public:
  TestFailure(std::string message, std::source_location where);
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  const std::source_location& where() const { return where_; }
  // The failing thread's backtrace, captured at the throw when backtraces are
  // on; empty otherwise.
  const std::string& backtrace() const { return backtrace_; }

 private:
  std::string message_;
  std::source_location where_;
  std::string backtrace_;
};

// Fails the running test with `message`.
[[noreturn]] void fail(std::string message, std::source_location where = std::source_location::current());

// The suite's print facility: written into the running test's capture buffer
// when capture is on, straight to standard output / standard error otherwise
// (and outside any test).
void print(std::string_view text);
void eprint(std::string_view text);

// Output of a child process of the running test (bytes, normally whole
// lines). Appended to the test's captured output; in the pretty and terse
// formats also copied at once to the console's standard error (a whole call
// in one write), in json and junit never written to the console. With
// capture off it goes to standard error. Callable from the test's thread and
// from threads it started through spawn().
void child_output(std::string_view bytes);

// Starts a thread that inherits the calling test's capture buffer. A failure
// that escapes `body` is reported into that buffer (at its own location, or
// at `where` for a thrown value that carries none) and then ends the process,
// as any exception escaping a std::thread does. A thread the system cannot
// start fails the calling test at `where` ("failed to spawn thread: ...").
std::thread spawn(std::function<void()> body, std::source_location where = std::source_location::current());

// One attempt of a test that a suite ran again after it failed (on another
// card, or on the same one when there is no other).
struct Attempt {
  std::optional<std::string> card;     // the card it ran on; none for the one card of a host without ids
  std::optional<std::string> failure;  // its failure message; none when it passed
};

// What a test's attempts say about it and its cards.
enum class Verdict : std::uint8_t {
  None,                 // a single attempt, or none
  PassedOnAnotherCard,  // it failed, then passed on a card it had not failed on
  Flaky,                // it failed, then passed on a card it had failed on
  FailedOnEveryCard,    // it failed every attempt, on every card it tried
};
Verdict verdict_of(std::span<const Attempt> attempts);

// The selection of a run (EntryHooks::run_start).
struct RunStart {
  std::span<const std::string> filters;
  std::span<const std::string> skip;
  bool exact = false;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> shard;  // its index and the total
};

// How a test ended, as the summary counts it: a benchmark run as a test
// passes; a test that a stop kept from starting is not run.
enum class TestOutcome : std::uint8_t { Passed, Failed, Ignored, NotRun };

// One test's result (EntryHooks::test_end).
struct TestEnd {
  std::string_view name;
  TestOutcome outcome = TestOutcome::Passed;
  std::chrono::nanoseconds duration{};  // from its start to its end, or to the report of its interruption
  Verdict verdict = Verdict::None;
  std::optional<std::string> message;  // why it failed or was not run, when known
};

// The end of a reported run (EntryHooks::run_end).
struct RunEnd {
  std::size_t passed = 0;
  std::size_t failed = 0;
  std::size_t ignored = 0;  // not counting those not run
  std::size_t not_run = 0;
  std::size_t filtered_out = 0;
  std::chrono::nanoseconds duration{};
  int stop_signal = 0;  // the signal that stopped it, 0 for none
};

// For a suite that runs a test's body again after a failure: runs `body` as
// one attempt of the running test. A failure it throws is reported into the
// test's output as the failure of a test is, and its message is handed back;
// nullopt when it passed. Test thread only.
std::optional<std::string> run_attempt(const std::function<void()>& body);

// Records that the running test ended an attempt; the attempt's output is
// what the test captured since the attempt before it ended (the last one's
// runs to the end of the test). A test with more than one attempt recorded
// has them and its verdict in every report. Test thread only.
void attempt_ended(Attempt attempt);

// Records that the suite took `card` out of service for the rest of the run,
// and why ("2 tests failed on it and passed on cards 0, 3"): the console
// summaries end with "card <card> taken out of service: <why>", JSON writes an
// event of type "card". Any thread.
void card_out_of_service(std::string card, std::string why);

// The benchmark control handed to a BenchFn.
class Bencher {
 public:
  // Measure: iter() times the body. Once: iter() runs it a single time, as a
  // benchmark does when it is run as a plain test.
  enum class Mode : std::uint8_t { Measure, Once };
  explicit Bencher(Mode mode = Mode::Measure) : mode_(mode) {}

  // Times `body` over repeated iterations.
  void iter(const std::function<void()>& body);
  // Declares the bytes processed per iteration, for a throughput figure.
  void set_bytes(std::uint64_t bytes) { bytes_ = bytes; }

  struct Summary {
    double median_ns = 0;     // per iteration
    double deviation_ns = 0;  // maximum minus minimum, per iteration
    double total_ns = 0;      // sum of the samples
    std::optional<double> mib_per_second;
  };
  const Summary& summary() const { return summary_; }

 private:
  Mode mode_;
  std::uint64_t bytes_ = 0;
  Summary summary_;
};

}  // namespace vrk::harness
