// The JUnit XML report: the declaration at run start, the whole document on
// one line at run finish. Called on the harness's main thread only.
#include <string>
#include <utility>
#include <vector>

#include "report.h"
#include "vrk/base/escape.h"
#include "vrk/base/utf8.h"

namespace vrk::harness {
namespace {

// Collects results while tests run and builds the XML only when the run finishes, because the
// suite element's opening tag holds totals that are not known earlier. test_result stores a copy
// of each result in results_, and run_finish passes them in arrival order to write_testcase, which
// splits the test's name into class and test parts. Entries are stored as pointers, so the
// catalogue must stay alive and in place until run_finish.
struct Names {
  std::string class_name;
  std::string test_name;
};

// Returns a view into the caller's text, so it is valid only as long as that text. All-blank input
// gives an empty view.
std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

Names class_and_test_name(const TestEntry& entry) {
  const std::string_view name = entry.name;
  switch (entry.test_kind) {
    case TestKind::Integration: return {"integration", std::string(name)};
    case TestKind::Unknown: return {"unknown", std::string(name)};
    case TestKind::Unit: {
      // The last "::" splits the name: "a::b::c" gives class "a::b" and test "c". A test outside
      // any module gets the class "root".
      const auto last = name.rfind("::");
      if (last == std::string_view::npos) return {"root", std::string(name)};
      return {std::string(name.substr(0, last)), std::string(name.substr(last + 2))};
    }
    case TestKind::DocTest: {
      // Documentation names are "file - line"; a name without the separator
      // keeps its text as the test name rather than failing the report.
      const auto separator = name.find(" - ");
      // The first " - " splits the name, so later ones stay in the test part: "lib.rs - add -
      // twice" gives "lib.rs" and "add - twice".
      if (separator == std::string_view::npos) return {"root", std::string(trim(name))};
      return {std::string(trim(name.substr(0, separator))), std::string(trim(name.substr(separator + 3)))};
    }
  }
  return {"unknown", std::string(name)};
}

struct StoredResult {
  const TestEntry* entry;
  TestResult result;
  std::chrono::nanoseconds time;
  std::string output;
  std::vector<ReportedAttempt> attempts;
};

// "<system-out>...</system-out>" for `output`, nothing when it is empty.
std::string system_out(std::string_view output) {
  if (output.empty()) return {};
  return "<system-out>" + base::xml_cdata(base::lossy_utf8(output)) + "</system-out>";
}

// The failed attempts of a test that had several, as the elements of the
// convention that Java's test runners write and build servers read: one
// <flakyFailure> per failed attempt of a test that passed in the end; for one
// that failed every attempt, one <rerunFailure> per attempt after the first,
// whose failure the test's own <failure> element stands for. Each carries its
// attempt's message and output.
std::string retried_attempts(const std::vector<ReportedAttempt>& attempts, bool passed) {
  std::string elements;
  const std::string_view name = passed ? "flakyFailure" : "rerunFailure";
  for (std::size_t i = passed ? 0 : 1; i < attempts.size(); ++i) {
    const ReportedAttempt& one = attempts[i];
    if (!one.attempt.failure) continue;
    elements +=
        "<" + std::string(name) + R"( message=")" + base::xml_attribute(*one.attempt.failure) + R"(" type="assert")";
    const std::string out = system_out(one.output);
    elements += out.empty() ? "/>" : ">" + out + "</" + std::string(name) + ">";
  }
  return elements;
}

class JunitFormatter final : public Formatter {
 public:
  JunitFormatter(Output& out, const Settings& settings)
      : out_(out), show_output_(settings.show_output), bench_benchmarks_(settings.bench_benchmarks) {}

  IoResult run_start(std::size_t, std::optional<std::uint64_t>) override {
    // No line break follows, so the document continues on this line. Nothing may be written before
    // it, as an XML declaration has to open the file.
    out_.write(R"(<?xml version="1.0" encoding="UTF-8"?>)");
    return out_.flush();
  }

  // Starts and timeouts leave no trace in the document; a test enters it only through its result.
  IoResult test_start(const TestEntry&) override { return {}; }
  IoResult test_timeout(const TestEntry&, std::chrono::nanoseconds) override { return {}; }

  IoResult test_result(const CompletedTest& test, const RunState&) override {
    results_.push_back(StoredResult{test.entry, test.result, test.exec_time.value_or(std::chrono::nanoseconds(0)),
                                    test.output, test.attempts});
    return {};
  }

  Result<bool, IoError> run_finish(const RunState& state) override {
    std::string doc = "<testsuites>";
    doc += R"(<testsuite name="test" package="test" id="0" errors="0" failures=")";
    // The counts come from RunState and need not equal the number of testcase elements: an Ignored
    // result is stored in results_ but writes no element.
    doc += std::to_string(state.failed);
    doc += R"(" tests=")";
    doc += std::to_string(state.total);
    doc += R"(" skipped=")";
    doc += std::to_string(state.ignored);
    doc += R"(" >)";
    for (const StoredResult& stored : results_) write_testcase(doc, stored);
    doc += "<system-out/><system-err/></testsuite></testsuites>\n";
    // The entries are already in doc, so a later finish could not repeat them.
    results_.clear();
    out_.write(doc);
    if (IoResult flushed = out_.flush(); !flushed) return vrk::err(std::move(flushed).error());
    return state.succeeded();
  }

 private:
  void write_testcase(std::string& doc, const StoredResult& stored) const {
    if (stored.result.kind == TestResult::Kind::Ignored) return;
    const Names names = class_and_test_name(*stored.entry);
    // Unlike an ignored test, one a stop kept from running is a test case, so
    // that the document accounts for every selected test; a benchmark keeps
    // the class it would have been measured under.
    if (stored.result.kind == TestResult::Kind::NotRun) {
      const bool measured = bench_benchmarks_ && stored.entry->bench != nullptr;
      doc += R"(<testcase classname=")" + std::string(measured ? "benchmark::" : "") +
             base::xml_attribute(names.class_name) + R"(" name=")" + base::xml_attribute(names.test_name) +
             R"(" time="0"><skipped message=")" + base::xml_attribute(stored.result.message) + R"("/></testcase>)";
      return;
    }
    if (stored.result.kind == TestResult::Kind::Bench) {
      doc += R"(<testcase classname="benchmark::)" + base::xml_attribute(names.class_name) + R"(" name=")" +
             base::xml_attribute(names.test_name) + R"(" time=")" + format_json_number(stored.result.bench.total_ns) +
             R"(" />)";
      return;
    }
    doc += R"(<testcase classname=")" + base::xml_attribute(names.class_name) + R"(" name=")" +
           base::xml_attribute(names.test_name) + R"(" time=")" + format_json_seconds(stored.time) + "\"";
    switch (stored.result.kind) {
      case TestResult::Kind::Ok:
        if (!stored.attempts.empty()) {
          doc += ">" + retried_attempts(stored.attempts, true) + (show_output_ ? system_out(stored.output) : "") +
                 "</testcase>";
        } else if (stored.output.empty() || !show_output_) {
          doc += "/>";
        } else {
          doc += "><system-out>" + base::xml_cdata(base::lossy_utf8(stored.output)) + "</system-out></testcase>";
        }
        return;
      case TestResult::Kind::Failed:
      case TestResult::Kind::FailedWithMessage: {
        doc += ">";
        // A test that failed every attempt names the first one's failure.
        std::optional<std::string> message;
        if (stored.result.kind == TestResult::Kind::FailedWithMessage) message = stored.result.message;
        if (!message && !stored.attempts.empty()) message = stored.attempts.front().attempt.failure;
        if (message) {
          doc += R"(<failure message=")" + base::xml_attribute(*message) + R"(" type="assert"/>)";
        } else {
          doc += R"(<failure type="assert"/>)";
        }
        doc += retried_attempts(stored.attempts, false);
        doc += system_out(stored.output);
        doc += "</testcase>";
        return;
      }
      case TestResult::Kind::TimeLimitExceeded: doc += R"(><failure type="timeout"/></testcase>)"; return;
      case TestResult::Kind::Ignored:
      case TestResult::Kind::Bench:
      case TestResult::Kind::NotRun: return;
    }
  }

  Output& out_;
  bool show_output_;
  bool bench_benchmarks_;
  std::vector<StoredResult> results_;
};

}  // namespace

std::unique_ptr<Formatter> make_junit_formatter(Output& out, const Settings& settings) {
  return std::make_unique<JunitFormatter>(out, settings);
}

}  // namespace vrk::harness
