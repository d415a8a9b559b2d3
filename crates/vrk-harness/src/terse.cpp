// The terse console report: one character per test, a line per failure, and
// the summary sections at run finish. Called on the harness's main thread only.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "report.h"
#include "vrk/base/utf8.h"

namespace vrk::harness {
namespace {

// Marks on one row before the progress count is added; the count comes after them. With 200
// passing tests the first row is 87 dots followed by " 87/200".
constexpr std::size_t kLineWidth = 87;

// Turns the calls of a run into a compact stream. Each result adds a one-character mark or a line
// of its own, while written_ and column_ decide when a row ends with a progress count. run_start
// has to come first, because it sets the total those counts and run_finish use. Results of writes
// are not looked at here; each callback hands back the result of its flush.
class TerseFormatter final : public Formatter {
 public:
  // Only show_output is taken from the settings, but `out` is kept by reference and must outlive
  // the formatter.
  TerseFormatter(Output& out, const Settings& settings, std::size_t name_width)
      : out_(out), show_output_(settings.show_output), name_width_(name_width) {}

  IoResult run_start(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) override {
    total_ = test_count;
    std::string line = "\nrunning " + std::to_string(test_count) + (test_count == 1 ? " test" : " tests");
    // Tests for presence, not value, so a seed of 0 is printed too.
    if (shuffle_seed) line += " (shuffle seed: " + std::to_string(*shuffle_seed) + ")";
    line += "\n";
    out_.write(line);
    return out_.flush();
  }

  IoResult test_start(const TestEntry& entry) override {
    // Benchmarks run one at a time and keep the verbose line, so their name
    // stands before the measurement; tests show nothing until their result.
    if (entry.bench != nullptr) write_name(entry);
    return out_.flush();
  }

  IoResult test_timeout(const TestEntry& entry, std::chrono::nanoseconds period) override {
    out_.write(timeout_line(entry, period));
    return out_.flush();
  }

  IoResult test_result(const CompletedTest& test, const RunState&) override {
    switch (test.result.kind) {
      case TestResult::Kind::Ok: write_short(".", Color::Green); break;
      case TestResult::Kind::Ignored:
      // A test that was not run shares the mark of an ignored one; not_run_note tells them apart
      // at the end.
      case TestResult::Kind::NotRun: write_short("i", Color::Yellow); break;
      case TestResult::Kind::Bench:
        out_.write_colored("bench", Color::Cyan);
        // Completes the line that test_start left open after " ... ".
        out_.write(": " + bench_summary(test.result.bench) + "\n");
        break;
      case TestResult::Kind::Failed:
      case TestResult::Kind::FailedWithMessage:
      case TestResult::Kind::TimeLimitExceeded:
        // Ends a row of marks so that the failing name starts on its own line; at column 0 there
        // is nothing to end. The failure is counted after that, so it shows only in the next
        // count: two passes, a failure, two passes and a failure give " 2/10" and then " 5/10" in
        // a run of ten.
        if (column_ > 0) write_progress();
        ++written_;
        out_.write(std::string(test.entry->name) + " --- ");
        out_.write_colored("FAILED", Color::Red);
        out_.write("\n");
        break;
    }
    return out_.flush();
  }

  // The leading newline of whichever part is written first ends an open row of marks. The returned
  // bool is the verdict of the run, while an error means that the report could not be written.
  Result<bool, IoError> run_finish(const RunState& state) override {
    if (show_output_) write_section("successes", state.not_failures);
    if (!state.succeeded()) write_section("failures", state.failures);
    out_.write(retry_summary(state));
    out_.write("\ntest result: ");
    if (state.succeeded()) {
      out_.write_colored("ok", Color::Green);
    } else {
      out_.write_colored("FAILED", Color::Red);
    }
    out_.write(". " + std::to_string(state.passed) + " passed; " + std::to_string(state.failed) + " failed; " +
               std::to_string(state.ignored) + " ignored; " + std::to_string(state.measured) + " measured; " +
               std::to_string(state.filtered_out) + " filtered out");
    if (state.exec_time) out_.write("; finished in " + format_seconds(*state.exec_time, 2));
    out_.write("\n\n");
    out_.write(not_run_note(state));
    // A run of one ignored test says why it was ignored.
    if (total_ == 1 && state.ignores.size() == 1) {
      const TestEntry& entry = *state.ignores.front().first;
      if (entry.ignore_message) {
        out_.write("test: " + std::string(entry.name) + ", ignore_message: " + std::string(*entry.ignore_message) +
                   "\n\n");
      }
    }
    if (IoResult flushed = out_.flush(); !flushed) return vrk::err(std::move(flushed).error());
    return state.succeeded();
  }

 private:
  void write_short(std::string_view mark, Color color) {
    out_.write_colored(mark, color);
    ++written_;
    ++column_;
    // The count resets column_, so between calls it stays below kLineWidth and the equality test
    // cannot be jumped over.
    if (column_ == kLineWidth) write_progress();
  }

  void write_progress() {
    out_.write(" " + std::to_string(written_) + "/" + std::to_string(total_) + "\n");
    column_ = 0;
  }

  // Pads by bytes and never shortens: "parse" with a width of 8 gets three spaces. The suffixes
  // exclude each other, an expected failure winning over compile_fail and that over no_run; an
  // ignored entry gets none.
  void write_name(const TestEntry& entry) {
    std::string name(entry.name);
    if (name.size() < name_width_) name.append(name_width_ - name.size(), ' ');
    std::string line = "test " + name;
    if (!entry.ignore && entry.expected_failure.kind != ExpectedFailure::Kind::None) {
      line += " - should panic";
    } else if (!entry.ignore && entry.compile_fail) {
      line += " - compile fail";
    } else if (!entry.ignore && entry.no_run) {
      line += " - compile";
    }
    out_.write(line + " ... ");
  }

  // Writes the heading twice, first over the captured output in list order, then over the names in
  // sorted order. Tests without output appear only among the names, and an empty list still gives
  // both headings.
  void write_section(std::string_view title, const std::vector<std::pair<const TestEntry*, std::string>>& list) {
    const std::string heading = "\n" + std::string(title) + ":\n";
    out_.write(heading);
    std::string blocks;
    // Views into the entries' names, so sorting them copies no text and leaves `list` in its
    // order.
    std::vector<std::string_view> names;
    names.reserve(list.size());
    for (const auto& [entry, output] : list) {
      names.push_back(entry->name);
      if (output.empty()) continue;
      blocks += "---- " + std::string(entry->name) + " stdout ----\n";
      blocks += base::lossy_utf8(output);
      blocks += "\n";
    }
    if (!blocks.empty()) {
      out_.write("\n");
      out_.write(blocks);
    }
    out_.write(heading);
    std::sort(names.begin(), names.end());
    for (const std::string_view name : names) out_.write("    " + std::string(name) + "\n");
  }

  Output& out_;
  bool show_output_;
  std::size_t name_width_;
  std::size_t total_ = 0;
  std::size_t written_ = 0;  // results written: characters and failure lines
  std::size_t column_ = 0;   // result characters on the current line
};

}  // namespace

// `out` must outlive the returned formatter; `settings` is read only during this call.
std::unique_ptr<Formatter> make_terse_formatter(Output& out, const Settings& settings, std::size_t name_width) {
  return std::make_unique<TerseFormatter>(out, settings, name_width);
}

}  // namespace vrk::harness
