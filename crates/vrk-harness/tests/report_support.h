// Helpers for the report tests: entries and completed tests built in one
// line, an Output into a string, a strict reader for one JSON-lines object
// so that the JSON reports are checked by parsing, not only by eye, and runs
// of the fixture catalogue compared with golden files.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "report.h"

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

// One JSON object on one line, members in order; string values decoded,
// other values as their raw text. nullopt when the line is not strict JSON.
struct JsonMember {
  std::string key;
  std::string value;
  bool is_string = false;
};
using JsonObject = std::vector<JsonMember>;

class JsonReader {
 public:
  static std::optional<JsonObject> object_line(std::string_view line) {
    JsonReader reader(line);
    JsonObject object;
    if (!reader.object(object)) return std::nullopt;
    reader.blanks();
    if (reader.pos_ != line.size()) return std::nullopt;
    return object;
  }

 private:
  explicit JsonReader(std::string_view text) : text_(text) {}

  void blanks() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool take(char c) {
    blanks();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool object(JsonObject& members) {
    if (!take('{')) return false;
    if (take('}')) return true;
    do {
      JsonMember member;
      blanks();
      if (!string(member.key) || !take(':')) return false;
      blanks();
      if (pos_ < text_.size() && text_[pos_] == '"') {
        member.is_string = true;
        if (!string(member.value)) return false;
      } else if (!scalar(member.value)) {
        return false;
      }
      members.push_back(std::move(member));
    } while (take(','));
    return take('}');
  }
  bool scalar(std::string& raw) {
    const std::size_t start = pos_;
    for (const std::string_view word : {"true", "false", "null"}) {
      if (text_.substr(pos_).starts_with(word)) {
        pos_ += word.size();
        raw = word;
        return true;
      }
    }
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    const auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    const std::size_t int_start = pos_;
    const std::size_t int_digits = digits();
    if (int_digits == 0 || (int_digits > 1 && text_[int_start] == '0')) return false;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return false;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (digits() == 0) return false;
    }
    raw = std::string(text_.substr(start, pos_ - start));
    return true;
  }
  bool string(std::string& decoded) {
    if (pos_ >= text_.size() || text_[pos_] != '"') return false;
    ++pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;  // raw control bytes are not allowed
      if (c != '\\') {
        decoded.push_back(c);
        continue;
      }
      if (pos_ >= text_.size()) return false;
      const char e = text_[pos_++];
      switch (e) {
        case '"': decoded.push_back('"'); break;
        case '\\': decoded.push_back('\\'); break;
        case '/': decoded.push_back('/'); break;
        case 'b': decoded.push_back('\b'); break;
        case 'f': decoded.push_back('\f'); break;
        case 'n': decoded.push_back('\n'); break;
        case 'r': decoded.push_back('\r'); break;
        case 't': decoded.push_back('\t'); break;
        case 'u': {
          if (pos_ + 4 > text_.size()) return false;
          unsigned code = 0;
          for (int i = 0; i < 4; ++i) {
            const char h = text_[pos_++];
            code <<= 4;
            if (h >= '0' && h <= '9')
              code |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f')
              code |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
              code |= static_cast<unsigned>(h - 'A' + 10);
            else
              return false;
          }
          if (code >= 0x80) return false;  // the reports only escape single bytes
          decoded.push_back(static_cast<char>(code));
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Every line of `text` parsed as one JSON object; fails the test on the
// first line that is not.
inline std::vector<JsonObject> json_lines(std::string_view text) {
  std::vector<JsonObject> objects;
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "the last line is not complete";
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    auto object = JsonReader::object_line(line);
    EXPECT_TRUE(object.has_value()) << "not a JSON object: " << line;
    if (object) objects.push_back(std::move(*object));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return objects;
}

// The decoded value of `key`, or nullopt when the object has no such member.
inline std::optional<std::string> member(const JsonObject& object, std::string_view key) {
  for (const JsonMember& m : object) {
    if (m.key == key) return m.value;
  }
  return std::nullopt;
}

// What a program wrote to standard output and how it ended.
struct ProgramRun {
  std::string out;
  int exit_code = -1;  // -1 when it did not exit normally
};

inline std::string shell_quoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  return quoted + "'";
}

// Runs `program` with `args` and the environment pairs ("NAME=value") added
// to a copy of ours from which the harness's own settings are removed, so
// that the caller's shell cannot change the report. Standard error is
// dropped.
inline ProgramRun run_program(std::string_view program, const std::vector<std::string>& args,
                              const std::vector<std::string>& env = {}) {
  std::string command = "env";
  for (const std::string_view name :
       {"VRK_TEST_THREADS", "VRK_TEST_NOCAPTURE", "VRK_TEST_SHUFFLE", "VRK_TEST_SHUFFLE_SEED", "VRK_TEST_TIME_UNIT",
        "VRK_TEST_TIME_INTEGRATION", "VRK_TEST_TIME_DOCTEST", "VRK_TEST_BOOTSTRAP", "VRK_BACKTRACE"}) {
    command += " -u " + std::string(name);
  }
  for (const std::string& pair : env) command += " " + shell_quoted(pair);
  command += " " + shell_quoted(program);
  for (const std::string& arg : args) command += " " + shell_quoted(arg);
  command += " 2>/dev/null";
  ProgramRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot start " << command;
    return run;
  }
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, got);
  const int status = ::pclose(pipe);
  if (status != -1 && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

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
inline ProgramRun run_fixture(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  return run_program(HARNESS_FIXTURE, one_thread(args), env);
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

// Whether xmllint reads `document` as well-formed XML.
inline bool well_formed(const std::string& document) {
  char path[] = "/tmp/junit_test_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return false;
  ::close(fd);
  std::ofstream(path, std::ios::binary) << document;
  const std::string command = std::string("xmllint --noout ") + path + " 2>/dev/null";
  const int status = std::system(command.c_str());
  ::unlink(path);
  return status == 0;
}

// Compares `actual` with the golden file `name`; with VRK_UPDATE_GOLDENS set
// the file is rewritten instead.
inline void expect_golden(std::string_view name, const std::string& actual) {
  const std::string path = std::string(VRK_SOURCE_ROOT) + "/crates/vrk-harness/tests/golden/" + std::string(name);
  if (std::getenv("VRK_UPDATE_GOLDENS") != nullptr) {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << path << " (run with VRK_UPDATE_GOLDENS=1 to write it)";
  std::ostringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str()) << "golden file " << path;
}

}  // namespace vrk::harness::report_test
