// Helpers for the report tests: entries and completed tests built in one
// line, an Output into a string, the JSON reports read back by a strict
// reader so that they are checked by parsing, not only by eye, and runs of
// the fixture catalogue compared with golden files. Single-threaded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "program_support.h"
#include "report.h"
#include "vrk/testing/json.h"
#include "vrk/testing/program.h"
#include "vrk/testing/text.h"

namespace vrk::harness::report_test {

inline TestEntry entry_named(std::string_view name, TestKind kind = TestKind::Integration) {
  TestEntry entry;
  entry.name = name;
  entry.test_kind = kind;
  return entry;
}

inline CompletedTest completed(const TestEntry& entry, TestResult::Kind kind, std::string output = {},
                               std::optional<std::chrono::nanoseconds> time = std::nullopt, std::string message = {}) {
  CompletedTest test;
  test.entry = &entry;
  test.result.kind = kind;
  test.result.message = std::move(message);
  test.output = std::move(output);
  test.exec_time = time;
  return test;
}

// Keeps the run state the way the run loop does, so formatters see the same
// lists and counters as in a real run.
inline void record(RunState& state, const CompletedTest& test) {
  switch (test.result.kind) {
    case TestResult::Kind::Ok:
      ++state.passed;
      state.not_failures.emplace_back(test.entry, test.output);
      break;
    case TestResult::Kind::Failed:
      ++state.failed;
      state.failures.emplace_back(test.entry, test.output);
      break;
    case TestResult::Kind::FailedWithMessage:
      ++state.failed;
      state.failures.emplace_back(test.entry, test.output + "note: " + test.result.message);
      break;
    case TestResult::Kind::TimeLimitExceeded:
      ++state.failed;
      state.time_failures.emplace_back(test.entry, test.output);
      break;
    case TestResult::Kind::Ignored:
      ++state.ignored;
      state.ignores.emplace_back(test.entry, test.output);
      break;
    case TestResult::Kind::Bench: ++state.measured; break;
    case TestResult::Kind::NotRun:
      ++state.ignored;
      ++state.not_run;
      break;
  }
}

// A run of six stopped by SIGTERM, fed to a format as the run loop reports
// it: `passes` and `fails` delivered before the stop, `hangs` running at it
// (failed as interrupted, with what it printed), and the three it kept from
// starting reported as not run in their order, with no start of their own.
// Those three would have been an ordinary test, an ignored one with a reason
// and one expected to fail, whose reason and mode a not-run test does not
// show.
struct StoppedRun {
  // The failures section both console formats close this run with.
  static constexpr std::string_view kFailures =
      "\nfailures:\n"
      "\n"
      "---- fails stdout ----\nchecking\n\n"
      "---- hangs stdout ----\nwaiting\nnote: interrupted by SIGTERM\n"
      "\nfailures:\n"
      "    fails\n    hangs\n";

  TestEntry passes = entry_named("passes");
  TestEntry fails = entry_named("fails");
  TestEntry hangs = entry_named("hangs");
  TestEntry later = entry_named("later");
  TestEntry later_ignored = entry_named("later_ignored");
  TestEntry later_should_panic = entry_named("later_should_panic");
  RunState state;

  StoppedRun() {
    later_ignored.ignore = true;
    later_ignored.ignore_message = "needs a second card";
    later_should_panic.expected_failure = ExpectedFailure::any();
    state.total = 6;
    state.filtered_out = 2;
  }
  StoppedRun(const StoppedRun&) = delete;
  StoppedRun& operator=(const StoppedRun&) = delete;
  ~StoppedRun() = default;

  // Feeds every event up to run finish; returns run finish's answer.
  bool feed(Formatter& format) {
    EXPECT_TRUE(format.run_start(state.total, std::nullopt));
    const auto delivered = [&](const CompletedTest& test) {
      EXPECT_TRUE(format.test_start(*test.entry));
      result(format, test);
    };
    delivered(completed(passes, TestResult::Kind::Ok, "", std::chrono::milliseconds(2)));
    delivered(completed(fails, TestResult::Kind::Failed, "checking\n", std::chrono::milliseconds(5)));
    EXPECT_TRUE(format.test_start(hangs));
    state.not_run_reason = "interrupted by SIGTERM";
    result(format,
           completed(hangs, TestResult::Kind::FailedWithMessage, "waiting\n", std::nullopt, "interrupted by SIGTERM"));
    for (const TestEntry* entry : {&later, &later_ignored, &later_should_panic}) {
      result(format, completed(*entry, TestResult::Kind::NotRun, "", std::nullopt, "not run: interrupted by SIGTERM"));
    }
    state.exec_time = std::chrono::milliseconds(1234);
    auto finished = format.run_finish(state);
    EXPECT_TRUE(finished);
    return finished && *finished;
  }

 private:
  void result(Formatter& format, const CompletedTest& test) {
    record(state, test);
    EXPECT_TRUE(format.test_result(test, state));
  }
};

// Writes must land in the sink event by event: anything still buffered after
// an event means the formatter forgot to flush.
struct StringOutput {
  std::string text;
  Output out{&text};
};

// Every line of a JSON-lines report parsed as one flat JSON object: the
// reports write strings, numbers and booleans only. Throws on the first
// line that is not one.
inline std::vector<vrk::testing::Json> json_lines(std::string_view text) {
  std::vector<vrk::testing::Json> objects = vrk::testing::json_lines(text);
  for (const vrk::testing::Json& object : objects) {
    for (const vrk::testing::Json::Member& member : object.members) {
      if (member.value.type == vrk::testing::Json::Type::Array ||
          member.value.type == vrk::testing::Json::Type::Object) {
        throw std::runtime_error("member " + member.name + " of a report line holds no scalar");
      }
    }
  }
  return objects;
}

using vrk::testing::member_text;

// The fixture's tests that pass, fail, print and are ignored.
inline const std::vector<std::string> kMixedRun = {"--exact",
                                                   "expected_text_wrong",
                                                   "fails_plainly",
                                                   "fails_with_bad_bytes",
                                                   "ignored_plain",
                                                   "ignored_with_reason",
                                                   "passes",
                                                   "passes_printing",
                                                   "prints_control_chars"};

// `args` with the tests run one at a time.
inline std::vector<std::string> one_thread(std::vector<std::string> args) {
  args.insert(args.begin(), {"--test-threads", "1"});
  return args;
}

// The fixture catalogue run with its tests one at a time.
inline vrk::testing::Ran run_fixture(const std::vector<std::string>& args, const vrk::testing::EnvChanges& env = {}) {
  return program_test::run(HARNESS_FIXTURE, one_thread(args), env);
}

// Report text with what changes from run to run replaced: times and thread
// identifiers.
inline std::string normalised(const std::string& text) {
  static const std::pair<std::regex, const char*> rules[] = {
      {std::regex(R"("exec_time": [0-9.]+)"), R"("exec_time": T)"},
      {std::regex(R"(finished in [0-9]+\.[0-9]{2}s)"), "finished in Ts"},
      {std::regex(R"( time="[0-9.]+")"), R"( time="T")"},
      {std::regex(R"( <[0-9]+\.[0-9]{3}s>)"), " <Ts>"},
      {std::regex(R"(thread '([^']*)' \([0-9]+\))"), "thread '$1' (TID)"},
  };
  std::string result = text;
  for (const auto& [pattern, replacement] : rules) result = std::regex_replace(result, pattern, replacement);
  return result;
}

// Compares `actual` with the golden file `name`; with VRK_UPDATE_GOLDENS set
// the file is rewritten instead.
inline void expect_golden(std::string_view name, const std::string& actual) {
  const std::string path = std::string(VRK_SOURCE_ROOT) + "/crates/vrk-harness/tests/golden/" + std::string(name);
  if (std::getenv("VRK_UPDATE_GOLDENS") != nullptr) {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  ASSERT_TRUE(std::filesystem::exists(path))
      << "missing golden file " << path << " (run with VRK_UPDATE_GOLDENS=1 to write it)";
  EXPECT_EQ(actual, vrk::testing::file_text(path)) << "golden file " << path;
}

}  // namespace vrk::harness::report_test
