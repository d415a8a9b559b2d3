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
  }
}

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
