// What every report format sees of a run: the completed tests, the run state
// and the output they write to. Formatters are called on the harness's main
// thread only, and write nothing but through their Output.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "settings.h"
#include "vrk/base/fd.h"
#include "vrk/base/file.h"
#include "vrk/harness.h"

namespace vrk::harness {

// An operating-system input/output error. `description` is the text shown to
// the user, for example "Broken pipe (os error 32)".
struct IoError {
  int code = 0;
  std::string description;
  static IoError from_errno(int code);
};
using IoResult = Result<void, IoError>;

struct TestResult {
  // NotRun: a selected test that a stop kept from starting; reports show it
  // as ignored with its message.
  enum class Kind : std::uint8_t { Ok, Failed, FailedWithMessage, Ignored, Bench, TimeLimitExceeded, NotRun };
  Kind kind = Kind::Ok;
  std::string message;       // FailedWithMessage, NotRun
  Bencher::Summary bench{};  // Bench

  bool counts_as_failed() const {
    return kind == Kind::Failed || kind == Kind::FailedWithMessage || kind == Kind::TimeLimitExceeded;
  }
};

// One attempt of a test that had several (vrk/harness.h), with the bytes it
// captured.
struct ReportedAttempt {
  Attempt attempt;
  std::string output;
};

struct CompletedTest {
  const TestEntry* entry = nullptr;
  TestResult result;
  std::optional<std::chrono::nanoseconds> exec_time;  // only with time options
  std::string output;                                 // captured bytes, of every attempt
  std::vector<ReportedAttempt> attempts{};            // empty unless the test had more than one
  Verdict verdict = Verdict::None;                    // what its attempts say
  std::optional<std::chrono::nanoseconds> elapsed{};  // its run, when its thread timed it
  std::optional<std::string> failure{};               // the message of its failure, when it had one
};

// A card the suite took out of service during the run, and why.
struct CardEvent {
  std::string card;
  std::string why;
};

// Kept by the run loop for one run; every format reads it at run finish.
struct RunState {
  std::size_t total = 0;
  std::size_t passed = 0;
  std::size_t failed = 0;
  std::size_t ignored = 0;
  std::size_t measured = 0;
  std::size_t filtered_out = 0;
  // Tests a stop kept from starting, also counted in `ignored`, and why:
  // "interrupted by SIGTERM". Zero and empty unless a stop came.
  std::size_t not_run = 0;
  std::string not_run_reason;
  // (entry, captured output), in completion order.
  std::vector<std::pair<const TestEntry*, std::string>> failures;
  std::vector<std::pair<const TestEntry*, std::string>> time_failures;
  std::vector<std::pair<const TestEntry*, std::string>> not_failures;  // passing tests
  std::vector<std::pair<const TestEntry*, std::string>> ignores;
  // Tests with more than one attempt, in completion order.
  struct Retried {
    const TestEntry* entry = nullptr;
    Verdict verdict = Verdict::None;
    std::vector<Attempt> attempts;
  };
  std::vector<Retried> retried;
  // Cards taken out of service, in the order they were.
  std::vector<CardEvent> cards_out;
  std::optional<std::chrono::nanoseconds> exec_time;  // set once all results are in
  const Settings* settings = nullptr;

  bool succeeded() const { return failed == 0; }
};

enum class Color : std::uint8_t { Red = 1, Green = 2, Yellow = 3, Cyan = 6 };

// Escape sequences for colours, from the terminal's description; absent when
// nothing may be coloured.
struct Palette {
  std::string set[8];  // indexed by colour number; empty when not available
  std::string reset;
};

// A byte sink for reports: a file descriptor (standard output, the log file)
// or, for tests, a string. Buffers until flush().
class Output {
 public:
  explicit Output(int fd, std::optional<Palette> palette = std::nullopt);
  explicit Output(std::string* sink, std::optional<Palette> palette = std::nullopt);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() = default;

  void write(std::string_view text) { buffer_.append(text); }
  // Writes `text` in `color` when a palette is set, plain otherwise.
  void write_colored(std::string_view text, Color color);
  bool colored() const { return palette_.has_value(); }
  // Writes out everything buffered; the first failure is returned.
  IoResult flush();

 private:
  int fd_ = -1;
  std::string* sink_ = nullptr;
  std::optional<Palette> palette_;
  std::string buffer_;
};

// One report format. Each event writes its piece and flushes it.
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual IoResult run_start(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) = 0;
  virtual IoResult test_start(const TestEntry& entry) = 0;
  // `entry` has been running for `period`, the run's warning period.
  virtual IoResult test_timeout(const TestEntry& entry, std::chrono::nanoseconds period) = 0;
  virtual IoResult test_result(const CompletedTest& test, const RunState& state) = 0;
  // A card was taken out of service; reported before the result of the test
  // whose end took it out. Only JSON writes it as it comes.
  virtual IoResult card_event(const CardEvent& /*event*/) { return {}; }
  // Returns whether the run succeeded.
  virtual Result<bool, IoError> run_finish(const RunState& state) = 0;
};

// `multithreaded`: the concurrency limit is above 1. `name_width`: the
// longest benchmark name among the selected entries, 0 when there is none.
std::unique_ptr<Formatter> make_pretty_formatter(Output& out, const Settings& settings, bool multithreaded,
                                                 std::size_t name_width);
std::unique_ptr<Formatter> make_terse_formatter(Output& out, const Settings& settings, std::size_t name_width);
std::unique_ptr<Formatter> make_json_formatter(Output& out, const Settings& settings);
std::unique_ptr<Formatter> make_junit_formatter(Output& out, const Settings& settings);

// The summary of a benchmark measurement, as the reports and the log file
// show it.
std::string bench_summary(const Bencher::Summary& summary);

// Lists the selected entries in the settings' format (listing has no colour).
IoResult list_tests(Output& out, const Settings& settings, std::span<const TestEntry* const> selected);

// The log file: created or emptied when opened, one line per result or
// listed entry. Move-only; closed when destroyed. With `give_up`, its open
// and its writes may wait on a FIFO or a device only as long as `give_up`
// allows (vrk/base/file.h); a write it cuts short ends the log there, and
// every write after it is dropped as written.
class LogFile {
 public:
  static Result<LogFile, IoError> create(const std::string& path, base::GiveUp give_up = {});
  IoResult write_result(const CompletedTest& test);
  IoResult write_listed(const TestEntry& entry);

 private:
  LogFile(base::UniqueFd fd, base::GiveUp give_up) : fd_(std::move(fd)), give_up_(std::move(give_up)) {}
  IoResult write_line(std::string_view line);
  base::UniqueFd fd_;
  base::GiveUp give_up_;
  bool given_up_ = false;
};

// Texts shared by several formats.
std::string format_seconds(std::chrono::nanoseconds time, int decimals);  // "0.123s"
// "test <name> has been running for over <whole seconds of period> seconds\n"
std::string timeout_line(const TestEntry& entry, std::chrono::nanoseconds period);
// The console formats' closing note on the tests a stop kept from starting,
// "note: 13 tests not run: interrupted by SIGTERM\n\n"; empty when there
// are none.
std::string not_run_note(const RunState& state);
// The console formats' closing lines on the cards taken out of service and on
// the verdicts of the tests with several attempts, one line each after a
// blank line: "card 2 taken out of service: ...", "note: 2 tests passed on
// card 0 or 3 after failing on card 2: a, b". Empty when there are none.
std::string retry_summary(const RunState& state);
// A verdict's name in JSON: "passed_on_another_card", "flaky",
// "failed_on_every_card" ("none" for none).
std::string_view verdict_name(Verdict verdict);
// A duration as seconds, and any double, in the shortest decimal form that
// reads back as the same double, never with an exponent ("0", "1.5").
std::string format_json_seconds(std::chrono::nanoseconds time);
std::string format_json_number(double value);

}  // namespace vrk::harness
