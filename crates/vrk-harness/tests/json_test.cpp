// The JSON lines report fed fixed events: exact text, and every line read
// back by a strict JSON reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "report.h"
#include "report_support.h"

namespace vrk::harness {
namespace {

using namespace std::chrono_literals;
using report_test::completed;
using report_test::entry_named;
using report_test::json_lines;
using report_test::kMixedRun;
using report_test::member_text;
using report_test::record;
using report_test::StringOutput;

// The counts in the closing line come from the RunState, not from the formatter, so the test fills
// it by hand: the total and the filtered count before the first event, the passed count through
// record() and the time just before run_finish.
TEST(JsonReport, OnePassingTestWritesFourLines) {
  StringOutput sink;
  Settings settings;
  const TestEntry passes = entry_named("passes");
  auto format = make_json_formatter(sink.out, settings);
  RunState state;
  state.total = 1;
  state.filtered_out = 17;

  // Each event's line is out (flushed) as soon as the event returns.
  const auto lines_out = [&] { return std::count(sink.text.begin(), sink.text.end(), '\n'); };
  // Without a seed the started line has no shuffle_seed member; the run fed with 42 further down
  // shows it.
  ASSERT_TRUE(format->run_start(1, std::nullopt));
  EXPECT_EQ(lines_out(), 1);
  ASSERT_TRUE(format->test_start(passes));
  EXPECT_EQ(lines_out(), 2);
  // The output is given here on purpose: the test passed and show_output is left at its default,
  // so the expected line has no stdout member. No time is given either, and so there is no
  // exec_time.
  const CompletedTest ok = completed(passes, TestResult::Kind::Ok, "printed but not shown\n");
  // record() comes before test_result, so the formatter sees a state that already counts this
  // test.
  record(state, ok);
  ASSERT_TRUE(format->test_result(ok, state));
  EXPECT_EQ(lines_out(), 3);
  // Times are written in seconds, so 1500ms must read 1.5 in the closing line.
  state.exec_time = 1500ms;
  auto finished = format->run_finish(state);
  ASSERT_TRUE(finished);
  // The first check asks that a value came back at all; the value itself is the verdict on the
  // run, true here as nothing failed and false in the run with three failures below.
  EXPECT_TRUE(*finished);

  EXPECT_EQ(sink.text,
            "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 1 }\n"
            "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"passes\" }\n"
            "{ \"type\": \"test\", \"name\": \"passes\", \"event\": \"ok\" }\n"
            "{ \"type\": \"suite\", \"event\": \"ok\", \"passed\": 1, \"failed\": 0, \"ignored\": 0, "
            "\"measured\": 0, \"filtered_out\": 17, \"exec_time\": 1.5 }\n");
  EXPECT_EQ(json_lines(sink.text).size(), 4u);
}

// Three kinds share the event "failed" and are told apart by their extra members: captured output
// as stdout, a judgement as message, a passed time limit as reason.
TEST(JsonReport, EveryResultKindWithTimesAndOutput) {
  StringOutput sink;
  Settings settings;
  settings.time_options = TimeOptions{};
  const TestEntry a = entry_named("a_ok");
  const TestEntry b = entry_named("b_failed");
  const TestEntry c = entry_named("c_message");
  const TestEntry d = entry_named("d_slow");
  TestEntry e = entry_named("e_ignored");
  e.ignore_message = "needs a second card";
  const TestEntry f = entry_named("f_ignored");
  auto format = make_json_formatter(sink.out, settings);
  RunState state;
  state.total = 6;

  // The seed goes into the started line as shuffle_seed.
  ASSERT_TRUE(format->run_start(6, 42));
  // The times are picked for their notation: 2ms is 0.002, 1ns must be written out as 0.000000001
  // without an exponent, and 0ns is a known time that gives 0 instead of leaving the member out.
  // The two ignored tests carry no time and get no exec_time.
  const CompletedTest results[] = {
      completed(a, TestResult::Kind::Ok, "quiet\n", 2ms),
      completed(b, TestResult::Kind::Failed, "checking\nfailed\n", 1ns),
      completed(c, TestResult::Kind::FailedWithMessage, "", 0ns, "test did not panic as expected"),
      completed(d, TestResult::Kind::TimeLimitExceeded, "", 1s),
      completed(e, TestResult::Kind::Ignored),
      completed(f, TestResult::Kind::Ignored),
  };
  // Only the first test gets a start and a timeout event; the others go straight to their results,
  // which the formatter accepts. The 60 seconds do not appear in the timeout line.
  ASSERT_TRUE(format->test_start(a));
  ASSERT_TRUE(format->test_timeout(a, std::chrono::seconds(60)));
  for (const CompletedTest& result : results) {
    record(state, result);
    ASSERT_TRUE(format->test_result(result, state));
  }
  state.exec_time = 0ns;
  auto finished = format->run_finish(state);
  ASSERT_TRUE(finished);
  // Failed, FailedWithMessage and TimeLimitExceeded each count as a failure, so the closing line
  // says 3 failed and the verdict is false.
  EXPECT_FALSE(*finished);

  EXPECT_EQ(sink.text,
            "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 6, \"shuffle_seed\": 42 }\n"
            "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"a_ok\" }\n"
            "{ \"type\": \"test\", \"event\": \"timeout\", \"name\": \"a_ok\" }\n"
            "{ \"type\": \"test\", \"name\": \"a_ok\", \"event\": \"ok\", \"exec_time\": 0.002 }\n"
            "{ \"type\": \"test\", \"name\": \"b_failed\", \"event\": \"failed\", \"exec_time\": 0.000000001, "
            "\"stdout\": \"checking\\nfailed\\n\" }\n"
            "{ \"type\": \"test\", \"name\": \"c_message\", \"event\": \"failed\", \"exec_time\": 0, "
            "\"message\": \"test did not panic as expected\" }\n"
            "{ \"type\": \"test\", \"name\": \"d_slow\", \"event\": \"failed\", \"exec_time\": 1, "
            "\"reason\": \"time limit exceeded\" }\n"
            "{ \"type\": \"test\", \"name\": \"e_ignored\", \"event\": \"ignored\", "
            "\"message\": \"needs a second card\" }\n"
            "{ \"type\": \"test\", \"name\": \"f_ignored\", \"event\": \"ignored\" }\n"
            "{ \"type\": \"suite\", \"event\": \"failed\", \"passed\": 1, \"failed\": 3, \"ignored\": 2, "
            "\"measured\": 0, \"filtered_out\": 0, \"exec_time\": 0 }\n");
  // One suite start, one test start, one timeout, six results and one suite end make ten lines.
  EXPECT_EQ(json_lines(sink.text).size(), 10u);
}

// Results are fed alone, without start events or record(), since a result line takes nothing from
// the counts that this test looks at.
TEST(JsonReport, StdoutOfPassingTestsOnlyWithShowOutput) {
  const TestEntry quiet = entry_named("quiet");
  const TestEntry loud = entry_named("loud");
  for (const bool show : {false, true}) {
    // Each pass needs its own sink and formatter, as the line count and the indexes below hold for
    // one setting only.
    StringOutput sink;
    Settings settings;
    settings.show_output = show;
    auto format = make_json_formatter(sink.out, settings);
    RunState state;
    ASSERT_TRUE(format->test_result(completed(quiet, TestResult::Kind::Ok), state));
    ASSERT_TRUE(format->test_result(completed(loud, TestResult::Kind::Ok, "hello\n"), state));
    const auto lines = json_lines(sink.text);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_FALSE(member_text(lines[0], "stdout")) << "empty output is never written";
    // With show false the member is absent, not empty; with show true it reads back as "hello\n".
    EXPECT_EQ(member_text(lines[1], "stdout"), show ? std::optional<std::string>("hello\n") : std::nullopt);
  }
}

TEST(JsonReport, NamesAndOutputReadBackUnchanged) {
  StringOutput sink;
  Settings settings;
  const TestEntry odd = entry_named("say \"hi\" \\ there");
  // The blank after \x7f matters: a hex escape takes in every hex digit that follows, so without
  // it the c and a of "caf" would become part of the number.
  const std::string output = "tab\there \x1b[1mbold\x1b[0m \x7f caf\xc3\xa9\r\n\x01";
  auto format = make_json_formatter(sink.out, settings);
  RunState state;
  ASSERT_TRUE(format->test_start(odd));
  // The kind is Failed so that the output is written without show_output. The added 0xff byte can
  // never occur in valid UTF-8.
  ASSERT_TRUE(format->test_result(completed(odd, TestResult::Kind::Failed, output + "\xff"), state));

  // In the raw string the backslashes are literal, so this looks for the escapes as written in the
  // report. The text stops before the accented letter and leaves open how that one is written.
  EXPECT_NE(sink.text.find(R"("tab\there \u001b[1mbold\u001b[0m \u007f caf)"), std::string::npos) << sink.text;
  const auto lines = json_lines(sink.text);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(member_text(lines[0], "name"), std::string(odd.name));
  EXPECT_EQ(member_text(lines[1], "name"), std::string(odd.name));
  // Everything but the last byte must come back as it went in; 0xff comes back as the three bytes
  // EF BF BD.
  EXPECT_EQ(member_text(lines[1], "stdout"), output + "\xef\xbf\xbd") << "invalid UTF-8 becomes U+FFFD";
}

TEST(JsonReport, BenchmarkResult) {
  StringOutput sink;
  Settings settings;
  TestEntry bench = entry_named("bench_sum");
  // The body is never called here: the figures are set by hand on the result below.
  bench.bench = [](Bencher&) {};
  auto format = make_json_formatter(sink.out, settings);
  RunState state;
  CompletedTest measured = completed(bench, TestResult::Kind::Bench);
  measured.result.bench.median_ns = 1250.5;
  measured.result.bench.deviation_ns = 30;
  ASSERT_TRUE(format->test_result(measured, state));
  // The same result is reported twice, first without a throughput and then with one, to show that
  // mib_per_second is left out until it is set.
  measured.result.bench.mib_per_second = 781.25;
  ASSERT_TRUE(format->test_result(measured, state));
  EXPECT_EQ(sink.text,
            "{ \"type\": \"bench\", \"name\": \"bench_sum\", \"median\": 1250.5, \"deviation\": 30 }\n"
            "{ \"type\": \"bench\", \"name\": \"bench_sum\", \"median\": 1250.5, \"deviation\": 30, "
            "\"mib_per_second\": 781.25 }\n");
  EXPECT_EQ(json_lines(sink.text).size(), 2u);
}

// A stopped run: an ignored event with the not-run message for each test it
// kept from starting, with no start event, and the suite's counts take them
// in with the ignored.
TEST(JsonReport, StoppedRunReportsTheTestsNotRunAsIgnored) {
  StringOutput sink;
  Settings settings;
  report_test::StoppedRun run;
  // The formatter is a temporary that lives until the end of this full expression, so it lasts
  // through feed(). The verdict is false because two of the started tests failed.
  EXPECT_FALSE(run.feed(*make_json_formatter(sink.out, settings)));
  EXPECT_EQ(sink.text,
            "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 6 }\n"
            "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"passes\" }\n"
            "{ \"type\": \"test\", \"name\": \"passes\", \"event\": \"ok\", \"exec_time\": 0.002 }\n"
            "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"fails\" }\n"
            "{ \"type\": \"test\", \"name\": \"fails\", \"event\": \"failed\", \"exec_time\": 0.005, "
            "\"stdout\": \"checking\\n\" }\n"
            "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"hangs\" }\n"
            "{ \"type\": \"test\", \"name\": \"hangs\", \"event\": \"failed\", \"stdout\": \"waiting\\n\", "
            "\"message\": \"interrupted by SIGTERM\" }\n"
            "{ \"type\": \"test\", \"name\": \"later\", \"event\": \"ignored\", "
            "\"message\": \"not run: interrupted by SIGTERM\" }\n"
            "{ \"type\": \"test\", \"name\": \"later_ignored\", \"event\": \"ignored\", "
            "\"message\": \"not run: interrupted by SIGTERM\" }\n"
            "{ \"type\": \"test\", \"name\": \"later_should_panic\", \"event\": \"ignored\", "
            "\"message\": \"not run: interrupted by SIGTERM\" }\n"
            "{ \"type\": \"suite\", \"event\": \"failed\", \"passed\": 1, \"failed\": 2, \"ignored\": 3, "
            "\"measured\": 0, \"filtered_out\": 2, \"exec_time\": 1.234 }\n");
  // Three tests started and give two lines each, three never started and give one each, and the
  // suite has two: 6 + 3 + 2 = 11.
  EXPECT_EQ(json_lines(sink.text).size(), 11u);
}

// Goes with the -Z unstable-options argument. The last test writes the variable out again because
// it needs a second one beside it.
const vrk::testing::EnvChanges kUnstable = {{"VRK_TEST_BOOTSTRAP", "1"}};

TEST(JsonReport, FixtureRunMatchesGolden) {
  std::vector<std::string> args = {"-Z", "unstable-options", "--format", "json", "--report-time"};
  args.insert(args.end(), kMixedRun.begin(), kMixedRun.end());
  const vrk::testing::Ran run = report_test::run_fixture(args, kUnstable);
  // A run with failed tests ends with exit code 101, so this code is the expected outcome and not
  // a crash of the fixture.
  EXPECT_EQ(run.exit_code(), 101);
  const auto lines = json_lines(run.out);
  ASSERT_EQ(lines.size(), 2u + 2 * 8);  // suite lines, start and result per test
  EXPECT_EQ(member_text(lines.back(), "event"), "failed");
  // The times of --report-time differ from run to run, so the output is normalised before it is
  // compared with the stored text.
  report_test::expect_golden("report_json.txt", report_test::normalised(run.out));
}

// With both thresholds at zero, any time a test takes is over the limit, so tests that pass
// otherwise turn into failures without a slow test being needed.
TEST(JsonReport, FixtureEnsureTimeWithZeroThresholds) {
  const vrk::testing::Ran run =
      report_test::run_fixture({"-Z", "unstable-options", "--format", "json", "--ensure-time", "--exact", "passes",
                                "passes_printing", "fails_plainly", "ignored_plain"},
                               {{"VRK_TEST_BOOTSTRAP", "1"}, {"VRK_TEST_TIME_INTEGRATION", "0,0"}});
  EXPECT_EQ(run.exit_code(), 101);
  std::vector<std::string> outcomes;
  for (const auto& line : json_lines(run.out)) {
    // Drops the suite lines and the start events, which leaves one result line per test. Those
    // have a name and an event, so both can be dereferenced below; reason and time may be absent
    // and are shown as "-".
    if (member_text(line, "type") != "test" || member_text(line, "event") == "started") continue;
    outcomes.push_back(*member_text(line, "name") + " " + *member_text(line, "event") + " " +
                       member_text(line, "reason").value_or("-") + " " +
                       (member_text(line, "exec_time") ? "timed" : "-"));
  }
  // A test that failed anyway keeps its failure; an ignored one has no time.
  EXPECT_EQ(outcomes, (std::vector<std::string>{"fails_plainly failed - timed", "ignored_plain ignored - -",
                                                "passes failed time limit exceeded timed",
                                                "passes_printing failed time limit exceeded timed"}));
}

}  // namespace
}  // namespace vrk::harness
