/*
 * Drives the pretty console format by hand and compares the exact text it leaves in a string. A
 * test puts an Output over the string, makes a formatter from it, and calls run_start, test_start,
 * test_result and run_finish in the order a run would, though some tests skip the steps they do
 * not need. The formatter takes its closing sections and counts from the RunState it is handed, so
 * the tests fill that state themselves or let StoppedRun do it. The last test checks the text of
 * system errors.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "report.h"
#include "report_support.h"

namespace vrk::harness {
namespace {

using namespace std::chrono_literals;

TestEntry make(std::string_view name) {
  TestEntry entry;
  entry.name = name;
  entry.test_kind = TestKind::Integration;
  return entry;
}

// The result keeps a pointer to the entry, which must outlive it.
CompletedTest done(const TestEntry& entry, TestResult::Kind kind, std::string output = {},
                   std::optional<std::chrono::nanoseconds> time = std::nullopt) {
  return CompletedTest{&entry, TestResult{kind, {}, {}}, time, std::move(output)};
}

// Colour sequences named in full in expected texts.
Palette named_palette() {
  // In the expected texts slot 1 colours failures and the longest time, slot 2 ok, and slot 3
  // ignored tests and a middling time.
  Palette palette;
  palette.set[1] = "<red>";
  palette.set[2] = "<green>";
  palette.set[3] = "<yellow>";
  palette.reset = "</>";
  return palette;
}

TEST(PrettyReport, SingleThreadedWritesNamesAtStartAndSections) {
  const TestEntry passing = make("passes");
  const TestEntry failing = make("fails");
  TestEntry ignored = make("skipped");
  ignored.ignore = true;
  ignored.ignore_message = "no card";
  TestEntry panicking = make("must_fail");
  panicking.expected_failure = ExpectedFailure::any();

  Settings settings;
  std::string text;
  Output out(&text);
  const auto report = make_pretty_formatter(out, settings, false, 0);
  RunState state;
  state.total = 4;
  state.filtered_out = 2;
  ASSERT_TRUE(report->run_start(4, 99).ok());
  ASSERT_TRUE(report->test_start(passing).ok());
  // Checked while the test is still running: with one thread the name is out before the result,
  // which then completes the same line.
  EXPECT_EQ(text, "\nrunning 4 tests (shuffle seed: 99)\ntest passes ... ");
  ASSERT_TRUE(report->test_result(done(passing, TestResult::Kind::Ok), state).ok());
  ASSERT_TRUE(report->test_start(failing).ok());
  ASSERT_TRUE(report->test_result(done(failing, TestResult::Kind::Failed), state).ok());
  ASSERT_TRUE(report->test_start(ignored).ok());
  ASSERT_TRUE(report->test_result(done(ignored, TestResult::Kind::Ignored), state).ok());
  ASSERT_TRUE(report->test_start(panicking).ok());
  ASSERT_TRUE(report->test_result(done(panicking, TestResult::Kind::Ok), state).ok());

  // The summary prints these counters as they are and does not tally the results above: one Failed
  // result was reported, yet it says 2 failed.
  state.passed = 2;
  state.failed = 2;
  state.ignored = 1;
  // Outputs keep the order of this list, and passes has none and so gets no section, while the
  // closing names are sorted: fails, must_fail, passes. The byte \xff is not valid UTF-8 and comes
  // out as U+FFFD, the bytes ef bf bd.
  state.failures = {{&failing, "line one\n\nthread 'fails' (7) panicked at a.cpp:1:2:\nboom\n"},
                    {&passing, ""},
                    {&panicking, "bad \xff byte"}};
  state.exec_time = 1234567890ns;
  const auto finished = report->run_finish(state);
  // ok() tells that the writing succeeded, and the value tells whether the run did.
  ASSERT_TRUE(finished.ok());
  EXPECT_FALSE(finished.value());
  EXPECT_EQ(text,
            "\nrunning 4 tests (shuffle seed: 99)\n"
            "test passes ... ok\n"
            "test fails ... FAILED\n"
            "test skipped ... ignored, no card\n"
            "test must_fail - should panic ... ok\n"
            "\nfailures:\n"
            "\n"
            "---- fails stdout ----\nline one\n\nthread 'fails' (7) panicked at a.cpp:1:2:\nboom\n\n"
            "---- must_fail stdout ----\nbad \xef\xbf\xbd byte\n"
            "\nfailures:\n"
            "    fails\n    must_fail\n    passes\n"
            "\ntest result: FAILED. 2 passed; 2 failed; 1 ignored; 0 measured; 2 filtered out; finished in 1.23s\n\n");
}

TEST(PrettyReport, MultiThreadedWritesNamesWithResultsAndColours) {
  Settings settings;
  settings.time_options = TimeOptions{};
  settings.show_output = true;
  std::string text;
  Output out(&text, named_palette());
  const auto report = make_pretty_formatter(out, settings, true, 0);
  const TestEntry fast = make("fast");
  const TestEntry slow = make("slow");
  const TestEntry slower = make("slower");
  RunState state;
  ASSERT_TRUE(report->run_start(1, std::nullopt).ok());
  // With several threads a start writes nothing, since lines of other tests could come between a
  // name and its result. So fast first appears with its result, last of the three.
  ASSERT_TRUE(report->test_start(fast).ok());
  ASSERT_TRUE(report->test_timeout(slow, std::chrono::seconds(60)).ok());
  // With the default TimeOptions 600ms is shown in yellow, 1500ms in red and 1ms without colour.
  ASSERT_TRUE(report->test_result(done(slow, TestResult::Kind::Ok, {}, 600ms), state).ok());
  ASSERT_TRUE(report->test_result(done(slower, TestResult::Kind::TimeLimitExceeded, {}, 1500ms), state).ok());
  ASSERT_TRUE(report->test_result(done(fast, TestResult::Kind::Ok, {}, 1ms), state).ok());
  // failed stays 0, so the summary says ok in spite of slower. exec_time is left unset, which
  // drops the "finished in" part.
  state.passed = 2;
  state.not_failures = {{&slow, "printed\n"}, {&fast, ""}};
  ASSERT_TRUE(report->run_finish(state).ok());
  EXPECT_EQ(text,
            "\nrunning 1 test\n"
            "test slow has been running for over 60 seconds\n"
            "test slow ... <green>ok</><yellow> <0.600s></>\n"
            "test slower ... <red>FAILED (time limit exceeded)</><red> <1.500s></>\n"
            "test fast ... <green>ok</> <0.001s>\n"
            "\nsuccesses:\n\n---- slow stdout ----\nprinted\n\n"
            "\nsuccesses:\n    fast\n    slow\n"
            "\ntest result: <green>ok</>. 2 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out\n\n");
}

TEST(PrettyReport, TimeLimitFailuresGetTheirOwnSection) {
  Settings settings;
  std::string text;
  Output out(&text);
  const auto report = make_pretty_formatter(out, settings, true, 0);
  const TestEntry slow = make("slow");
  RunState state;
  state.failed = 1;
  // The output is empty, so the first heading has no section under it, and the second is followed
  // by the name.
  state.time_failures = {{&slow, ""}};
  // Zero is a time like any other and prints as 0.00s, unlike an unset one.
  state.exec_time = 0ns;
  ASSERT_TRUE(report->run_finish(state).ok());
  EXPECT_EQ(text,
            "\nfailures (time limit exceeded):\n\nfailures (time limit exceeded):\n    slow\n"
            "\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.00s\n\n");
}

TEST(PrettyReport, BenchmarksArePaddedAndSummarised) {
  Settings settings;
  std::string text;
  Output out(&text);
  // The last argument is the width names are padded to: sum is filled up to 9 characters before
  // the space and the dots.
  const auto report = make_pretty_formatter(out, settings, false, 9);
  TestEntry bench = make("sum");
  bench.bench = [](Bencher&) {};
  ASSERT_TRUE(report->test_start(bench).ok());
  CompletedTest measured = done(bench, TestResult::Kind::Bench);
  measured.result.bench.median_ns = 1234567.4;
  measured.result.bench.deviation_ns = 2000;
  ASSERT_TRUE(report->test_result(measured, RunState{}).ok());
  EXPECT_EQ(text, "test sum       ... bench:      1,234,567 ns/iter (+/- 2,000)\n");
}

// A stopped run: the tests it kept from starting get an ignored line each,
// named though their start was never written, and are counted with the
// ignored; the note follows the summary. With one thread and plain, and with
// several, colours and times.
TEST(PrettyReport, StoppedRunShowsTheTestsNotRunAndClosesWithTheNote) {
  const std::string closing = std::string(report_test::StoppedRun::kFailures) + "\ntest result: ";
  // The text starts after the result word because that word is coloured in the second run. The 3
  // ignored are the three tests not run.
  const std::string summary =
      ". 1 passed; 2 failed; 3 ignored; 0 measured; 2 filtered out; finished in 1.23s\n\n"
      "note: 3 tests not run: interrupted by SIGTERM\n\n";
  {
    Settings settings;
    std::string text;
    Output out(&text);
    report_test::StoppedRun run;
    EXPECT_FALSE(run.feed(*make_pretty_formatter(out, settings, false, 0)));
    EXPECT_EQ(text,
              "\nrunning 6 tests\n"
              "test passes ... ok\n"
              "test fails ... FAILED\n"
              "test hangs ... FAILED\n"
              "test later ... ignored, not run: interrupted by SIGTERM\n"
              "test later_ignored ... ignored, not run: interrupted by SIGTERM\n"
              "test later_should_panic ... ignored, not run: interrupted by SIGTERM\n" +
                  closing + "FAILED" + summary);
  }
  {
    Settings settings;
    settings.time_options = TimeOptions{};
    std::string text;
    Output out(&text, named_palette());
    // The second run needs a fresh StoppedRun, since feed adds to the counters and lists of its
    // state.
    report_test::StoppedRun run;
    // hangs completed without a time, so its line shows none even with times switched on.
    EXPECT_FALSE(run.feed(*make_pretty_formatter(out, settings, true, 0)));
    EXPECT_EQ(text,
              "\nrunning 6 tests\n"
              "test passes ... <green>ok</> <0.002s>\n"
              "test fails ... <red>FAILED</> <0.005s>\n"
              "test hangs ... <red>FAILED</>\n"
              "test later ... <yellow>ignored, not run: interrupted by SIGTERM</>\n"
              "test later_ignored ... <yellow>ignored, not run: interrupted by SIGTERM</>\n"
              "test later_should_panic ... <yellow>ignored, not run: interrupted by SIGTERM</>\n" +
                  closing + "<red>FAILED</>" + summary);
  }
}

TEST(IoErrorText, NamesTheErrorAndItsNumber) {
  // On Linux 32 is EPIPE and 2 is ENOENT; the description is the system's text followed by the
  // number.
  EXPECT_EQ(IoError::from_errno(32).description, "Broken pipe (os error 32)");
  EXPECT_EQ(IoError::from_errno(2).description, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vrk::harness
