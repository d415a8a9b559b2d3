/*
 * Checks the two steps from a test body's end to its result: judge() weighs an Outcome against the
 * entry's expected failure, and catch_current() turns a thrown value into the Caught that an
 * Outcome carries. The first test builds its outcomes by hand and runs no body; the second throws
 * real values and looks at what was caught. The messages are compared in full, so a change of
 * wording, quoting or indentation in judge() shows here.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "failure.h"

namespace vrk::harness {
namespace {

// A default Outcome has aborted unset and so stands for a body that returned.
Outcome completed() { return Outcome{}; }

// A nullopt message stands for a thrown value that carries no text, such as an int; the type name
// is then what judge() can report.
Outcome aborted(std::optional<std::string> message, std::string type = "vrk::harness::TestFailure") {
  Outcome outcome;
  outcome.aborted = true;
  outcome.caught.message = std::move(message);
  outcome.caught.type_name = std::move(type);
  return outcome;
}

TEST(Judging, FollowsTheExpectedFailureTable) {
  TestEntry entry;
  entry.name = "t";
  entry.source_path = "crates/x/tests/t.cpp";
  entry.start_line = 12;
  entry.start_col = 4;
  using K = TestResult::Kind;
  // A plain failure has an empty message: the thrown "boom" is not copied into the result. Only a
  // broken expectation gets a message.
  const struct {
    const char* what;
    ExpectedFailure expected;
    Outcome outcome;
    K kind;
    std::string message;
  } cases[] = {
      {"plain pass", ExpectedFailure::none(), completed(), K::Ok, ""},
      {"plain failure", ExpectedFailure::none(), aborted("boom"), K::Failed, ""},
      {"any failure expected", ExpectedFailure::any(), aborted(std::nullopt, "int"), K::Ok, ""},
      {"text found", ExpectedFailure::containing("card"), aborted("no card here"), K::Ok, ""},
      {"text missing", ExpectedFailure::containing("card"), aborted("disk \"full\"\n"), K::FailedWithMessage,
       "panic did not contain expected string\n      panic message: \"disk \\\"full\\\"\\n\"\n"
       " expected substring: \"card\""},
      {"no message", ExpectedFailure::containing("card"), aborted(std::nullopt, "int"), K::FailedWithMessage,
       "expected panic with string value,\n found non-string value: `int`\n     expected substring: \"card\""},
      {"did not fail", ExpectedFailure::any(), completed(), K::FailedWithMessage,
       "test did not panic as expected at crates/x/tests/t.cpp:12:4"},
      {"did not fail with text", ExpectedFailure::containing("x"), completed(), K::FailedWithMessage,
       "test did not panic as expected at crates/x/tests/t.cpp:12:4"},
  };
  for (const auto& c : cases) {
    entry.expected_failure = c.expected;
    const TestResult result = judge(entry, c.outcome);
    EXPECT_EQ(result.kind, c.kind) << c.what;
    EXPECT_EQ(result.message, c.message) << c.what;
  }
  // Without a source path the message drops the whole " at file:line:col" part, although the line
  // and column are still set.
  entry.source_path = "";
  entry.expected_failure = ExpectedFailure::any();
  EXPECT_EQ(judge(entry, completed()).message, "test did not panic as expected");
}

// What a catch block sees of the thrown value decides the message and the
// place of the report.
TEST(Judging, ClassifiesThrownValues) {
  const auto classify = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      // Must be called inside the handler, where the exception is still the current one.
      return catch_current();
    }
    // Reached only if the thrower returns; the empty Caught then fails the checks on message or
    // type.
    return Caught{};
  };
  // The line check below counts back from its own line to this call, so the distance between the
  // two must stay as it is, and the columns depend on this line's layout.
  const Caught failure = classify([] { fail("check failed"); });
  EXPECT_EQ(failure.message, "check failed");
  ASSERT_TRUE(failure.where.has_value());
  EXPECT_EQ(failure.where->file, "crates/vrk-harness/tests/judging_test.cpp");
  EXPECT_EQ(failure.where->line, static_cast<std::uint32_t>(__LINE__ - 4));
  // The call of fail(): g++ places a call at its parenthesis, clang at its name.
  EXPECT_TRUE(failure.where->col == 44u || failure.where->col == 40u) << failure.where->col;

  // A standard exception gives its what() text and type but no place; only fail() records where it
  // was called.
  const Caught error = classify([] { throw std::out_of_range("index 9"); });
  EXPECT_EQ(error.message, "index 9");
  EXPECT_FALSE(error.where.has_value());
  EXPECT_EQ(error.type_name, "std::out_of_range");

  // A double has neither text nor place, so the type name is all that is left.
  const Caught other = classify([] { throw 3.5; });
  EXPECT_FALSE(other.message.has_value());
  EXPECT_EQ(other.type_name, "double");
}

}  // namespace
}  // namespace vrk::harness
