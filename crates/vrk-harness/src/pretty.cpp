// The default console report: one line per test, sections of captured output
// and the summary. Every piece is flushed as soon as it is written, so a test
// that prints with capture off lands after its own name.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "report.h"
#include "vrk/base/utf8.h"

namespace vrk::harness {

namespace {

class PrettyFormatter final : public Formatter {
 public:
  PrettyFormatter(Output& out, const Settings& settings, bool multithreaded, std::size_t name_width)
      : out_(out), settings_(settings), multithreaded_(multithreaded), name_width_(name_width) {}

  IoResult run_start(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) override {
    std::string line = "\nrunning " + std::to_string(test_count) + (test_count == 1 ? " test" : " tests");
    if (shuffle_seed) line += " (shuffle seed: " + std::to_string(*shuffle_seed) + ")";
    return plain(line + "\n");
  }

  IoResult test_start(const TestEntry& entry) override {
    if (multithreaded_) return {};
    return test_name(entry);
  }

  IoResult test_timeout(const TestEntry& entry, std::chrono::nanoseconds period) override {
    return plain(timeout_line(entry, period));
  }

  IoResult test_result(const CompletedTest& test, const RunState&) override {
    const TestEntry& entry = *test.entry;
    if (multithreaded_) {
      if (auto written = test_name(entry); !written) return written;
    }
    IoResult written;
    switch (test.result.kind) {
      case TestResult::Kind::Ok: written = pretty("ok", Color::Green); break;
      case TestResult::Kind::Failed:
      case TestResult::Kind::FailedWithMessage: written = pretty("FAILED", Color::Red); break;
      case TestResult::Kind::TimeLimitExceeded: written = pretty("FAILED (time limit exceeded)", Color::Red); break;
      case TestResult::Kind::Ignored:
        written = entry.ignore_message ? pretty("ignored, " + std::string(*entry.ignore_message), Color::Yellow)
                                       : pretty("ignored", Color::Yellow);
        break;
      case TestResult::Kind::Bench:
        written = pretty("bench", Color::Cyan);
        if (written) written = plain(": " + bench_summary(test.result.bench));
        break;
    }
    if (!written) return written;
    if (settings_.time_options && test.exec_time) {
      const std::string time = " <" + format_seconds(*test.exec_time, 3) + ">";
      if (settings_.time_options->is_critical(entry.test_kind, *test.exec_time)) {
        written = pretty(time, Color::Red);
      } else if (settings_.time_options->is_warn(entry.test_kind, *test.exec_time)) {
        written = pretty(time, Color::Yellow);
      } else {
        written = plain(time);
      }
      if (!written) return written;
    }
    return plain("\n");
  }

  Result<bool, IoError> run_finish(const RunState& state) override {
    if (settings_.show_output) {
      if (auto written = section(state.not_failures, "successes"); !written) return vrk::err(written.error());
    }
    const bool success = state.succeeded();
    if (!success) {
      if (!state.failures.empty()) {
        if (auto written = section(state.failures, "failures"); !written) return vrk::err(written.error());
      }
      if (!state.time_failures.empty()) {
        if (auto written = section(state.time_failures, "failures (time limit exceeded)"); !written) {
          return vrk::err(written.error());
        }
      }
    }
    std::string summary = ". " + std::to_string(state.passed) + " passed; " + std::to_string(state.failed) +
                          " failed; " + std::to_string(state.ignored) + " ignored; " + std::to_string(state.measured) +
                          " measured; " + std::to_string(state.filtered_out) + " filtered out";
    if (state.exec_time) summary += "; finished in " + format_seconds(*state.exec_time, 2);
    IoResult written = plain("\ntest result: ");
    if (written) written = success ? pretty("ok", Color::Green) : pretty("FAILED", Color::Red);
    if (written) written = plain(summary);
    if (written) written = plain("\n\n");
    if (!written) return vrk::err(written.error());
    return success;
  }

 private:
  IoResult plain(std::string_view text) {
    out_.write(text);
    return out_.flush();
  }

  IoResult pretty(std::string_view text, Color color) {
    out_.write_colored(text, color);
    return out_.flush();
  }

  IoResult test_name(const TestEntry& entry) {
    std::string name(entry.name);
    if (entry.bench != nullptr && name.size() < name_width_) name.append(name_width_ - name.size(), ' ');
    const char* mode = nullptr;
    if (!entry.ignore) {
      if (entry.expected_failure.kind != ExpectedFailure::Kind::None) {
        mode = "should panic";
      } else if (entry.compile_fail) {
        mode = "compile fail";
      } else if (entry.no_run) {
        mode = "compile";
      }
    }
    return plain(mode != nullptr ? "test " + name + " - " + mode + " ... " : "test " + name + " ... ");
  }

  IoResult section(const std::vector<std::pair<const TestEntry*, std::string>>& tests, std::string_view title) {
    const std::string heading = "\n" + std::string(title) + ":\n";
    if (auto written = plain(heading); !written) return written;
    std::vector<std::string> names;
    std::string outputs;
    for (const auto& [entry, output] : tests) {
      names.emplace_back(entry->name);
      if (output.empty()) continue;
      outputs += "---- " + std::string(entry->name) + " stdout ----\n" + base::lossy_utf8(output) + "\n";
    }
    if (!outputs.empty()) {
      if (auto written = plain("\n"); !written) return written;
      if (auto written = plain(outputs); !written) return written;
    }
    if (auto written = plain(heading); !written) return written;
    std::sort(names.begin(), names.end());
    std::string listed;
    for (const std::string& name : names) listed += "    " + name + "\n";
    return plain(listed);
  }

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
  std::string text = std::string(median.size() < 14 ? 14 - median.size() : 0, ' ') + median + " ns/iter (+/- " +
                     thousands(static_cast<std::uint64_t>(std::round(summary.deviation_ns))) + ")";
  if (summary.mib_per_second) {
    char rate[64];
    std::snprintf(rate, sizeof rate, " = %.0f MiB/s", *summary.mib_per_second);
    text += rate;
  }
  return text;
}

}  // namespace vrk::harness
