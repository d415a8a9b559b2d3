// The default console report: one line per test, sections of captured output
// and the summary. Each event's piece is written out whole when the event
// ends, so a test that prints with capture off lands after its own name.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "report.h"
#include "vrk/base/utf8.h"

namespace vrk::harness {

namespace {

// Turns run events into console text: each event buffers its piece in the Output and flushes it,
// returning any write error to the run loop. A result line has two halves, the name from
// write_name and the outcome from test_result. With one test at a time, test_start writes the name
// half and test_result completes that line; with several, test_start stays silent and test_result
// writes both. run_finish then prints sections and counts from the RunState that the run loop
// filled. bench_summary is also what the log file uses for benchmark results.
class PrettyFormatter final : public Formatter {
 public:
  PrettyFormatter(Output& out, const Settings& settings, bool multithreaded, std::size_t name_width)
      : out_(out), settings_(settings), multithreaded_(multithreaded), name_width_(name_width) {}

  IoResult run_start(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) override {
    std::string line = "\nrunning " + std::to_string(test_count) + (test_count == 1 ? " test" : " tests");
    if (shuffle_seed) line += " (shuffle seed: " + std::to_string(*shuffle_seed) + ")";
    out_.write(line + "\n");
    return out_.flush();
  }

  IoResult test_start(const TestEntry& entry) override {
    // With several tests running, another test's text could land between a name and its outcome,
    // so the name waits for test_result.
    if (multithreaded_) return {};
    write_name(entry);
    return out_.flush();
  }

  IoResult test_timeout(const TestEntry& entry, std::chrono::nanoseconds period) override {
    out_.write(timeout_line(entry, period));
    return out_.flush();
  }

  IoResult test_result(const CompletedTest& test, const RunState&) override {
    const TestEntry& entry = *test.entry;
    // A test not run never had its start written.
    if (test.result.kind == TestResult::Kind::NotRun) {
      write_name(entry, false);
    } else if (multithreaded_) {
      // In a serial run test_start already left the name on the open line, and writing it here too
      // would double it.
      write_name(entry);
    }
    switch (test.result.kind) {
      case TestResult::Kind::Ok: out_.write_colored("ok", Color::Green); break;
      case TestResult::Kind::Failed:
      case TestResult::Kind::FailedWithMessage: out_.write_colored("FAILED", Color::Red); break;
      case TestResult::Kind::TimeLimitExceeded: out_.write_colored("FAILED (time limit exceeded)", Color::Red); break;
      case TestResult::Kind::Ignored:
        out_.write_colored(entry.ignore_message ? "ignored, " + std::string(*entry.ignore_message) : "ignored",
                           Color::Yellow);
        break;
      case TestResult::Kind::NotRun: out_.write_colored("ignored, " + test.result.message, Color::Yellow); break;
      case TestResult::Kind::Bench:
        out_.write_colored("bench", Color::Cyan);
        out_.write(": " + bench_summary(test.result.bench));
        break;
    }
    if (settings_.time_options && test.exec_time) {
      const std::string time = " <" + format_seconds(*test.exec_time, 3) + ">";
      // The critical check comes first, so a time past both limits shows red, not yellow.
      if (settings_.time_options->is_critical(entry.test_kind, *test.exec_time)) {
        out_.write_colored(time, Color::Red);
      } else if (settings_.time_options->is_warn(entry.test_kind, *test.exec_time)) {
        out_.write_colored(time, Color::Yellow);
      } else {
        out_.write(time);
      }
    }
    out_.write("\n");
    return out_.flush();
  }

  Result<bool, IoError> run_finish(const RunState& state) override {
    if (settings_.show_output) write_section(state.not_failures, "successes");
    const bool success = state.succeeded();
    // Failed tests and those over the time limit sit in separate lists, so either may be empty
    // here; the checks avoid a heading with no names under it.
    if (!success) {
      if (!state.failures.empty()) write_section(state.failures, "failures");
      if (!state.time_failures.empty()) write_section(state.time_failures, "failures (time limit exceeded)");
    }
    // Starts with a full stop because it follows the coloured verdict, as in "ok. 3 passed; 0
    // failed". The ignored count includes tests that a stop kept from starting.
    std::string summary = ". " + std::to_string(state.passed) + " passed; " + std::to_string(state.failed) +
                          " failed; " + std::to_string(state.ignored) + " ignored; " + std::to_string(state.measured) +
                          " measured; " + std::to_string(state.filtered_out) + " filtered out";
    if (state.exec_time) summary += "; finished in " + format_seconds(*state.exec_time, 2);
    out_.write(retry_summary(state));
    out_.write("\ntest result: ");
    if (success) {
      out_.write_colored("ok", Color::Green);
    } else {
      out_.write_colored("FAILED", Color::Red);
    }
    out_.write(summary);
    out_.write("\n\n");
    out_.write(not_run_note(state));
    if (IoResult flushed = out_.flush(); !flushed) return vrk::err(std::move(flushed).error());
    return success;
  }

 private:
  // A test that never ran was not judged, so it shows no mode ("should panic").
  void write_name(const TestEntry& entry, bool with_mode = true) {
    std::string name(entry.name);
    // Only benchmarks are padded, so that their figures line up: a 4-byte name with width 10 gets
    // 6 spaces. The size check also keeps the unsigned subtraction from wrapping on longer names.
    if (entry.bench != nullptr && name.size() < name_width_) name.append(name_width_ - name.size(), ' ');
    const char* mode = nullptr;
    if (with_mode && !entry.ignore) {
      // At most one mode is shown, and an expected failure wins over the compile modes.
      if (entry.expected_failure.kind != ExpectedFailure::Kind::None) {
        mode = "should panic";
      } else if (entry.compile_fail) {
        mode = "compile fail";
      } else if (entry.no_run) {
        mode = "compile";
      }
    }
    out_.write(mode != nullptr ? "test " + name + " - " + mode + " ... " : "test " + name + " ... ");
  }

  // Prints the heading twice, first above the captured outputs in completion order, then above the
  // sorted list of names.
  void write_section(const std::vector<std::pair<const TestEntry*, std::string>>& tests, std::string_view title) {
    const std::string heading = "\n" + std::string(title) + ":\n";
    out_.write(heading);
    std::vector<std::string> names;
    std::string outputs;
    for (const auto& [entry, output] : tests) {
      names.emplace_back(entry->name);
      // A test that printed nothing gets no output block but is still listed by name.
      if (output.empty()) continue;
      outputs += "---- " + std::string(entry->name) + " stdout ----\n" + base::lossy_utf8(output) + "\n";
    }
    if (!outputs.empty()) {
      out_.write("\n");
      out_.write(outputs);
    }
    out_.write(heading);
    std::sort(names.begin(), names.end());
    std::string listed;
    for (const std::string& name : names) listed += "    " + name + "\n";
    out_.write(listed);
  }

  // This and the settings are borrowed references, so both objects must outlive the formatter.
  Output& out_;
  const Settings& settings_;
  bool multithreaded_;
  std::size_t name_width_;
};

// 1234567 -> "1,234,567".
std::string thousands(std::uint64_t value) {
  std::string digits = std::to_string(value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: with 7 digits, before index 1
    // (6 left) and index 4 (3 left). Index 0 is excluded so that "123" does not become ",123".
    if (i != 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

}  // namespace

std::unique_ptr<Formatter> make_pretty_formatter(Output& out, const Settings& settings, bool multithreaded,
                                                 std::size_t name_width) {
  return std::make_unique<PrettyFormatter>(out, settings, multithreaded, name_width);
}

std::string bench_summary(const Bencher::Summary& summary) {
  const std::string median = thousands(static_cast<std::uint64_t>(std::round(summary.median_ns)));
  // Right-aligns the median in 14 columns, so "1,234" gets 9 leading spaces; a longer one gets
  // none and pushes the rest to the right.
  std::string text = std::string(median.size() < 14 ? 14 - median.size() : 0, ' ') + median + " ns/iter (+/- " +
                     thousands(static_cast<std::uint64_t>(std::round(summary.deviation_ns))) + ")";
  if (summary.mib_per_second) {
    char rate[64];
    // Rounds to a whole number, so 12.6 gives " = 13 MiB/s"; snprintf cuts off text too long for
    // the buffer instead of overrunning it.
    std::snprintf(rate, sizeof rate, " = %.0f MiB/s", *summary.mib_per_second);
    text += rate;
  }
  return text;
}

}  // namespace vrk::harness
