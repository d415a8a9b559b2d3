// The terse report fed fixed events: progress lines, failure lines and the
// run-finish sections, compared as exact text.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "report.h"
#include "report_support.h"

namespace vrk::harness {
namespace {

using namespace std::chrono_literals;
using report_test::completed;
using report_test::entry_named;
using report_test::kMixedRun;
using report_test::record;

// Colour sequences that stand out in expected texts.
Palette test_palette() {
  Palette palette;
  palette.set[static_cast<int>(Color::Red)] = "<R>";
  palette.set[static_cast<int>(Color::Green)] = "<G>";
  palette.set[static_cast<int>(Color::Yellow)] = "<Y>";
  palette.set[static_cast<int>(Color::Cyan)] = "<C>";
  palette.reset = "</>";
  return palette;
}

// A terse run over entries it owns; results are given by kind and fed in
// order, and each event must have flushed its text.
class TerseRun {
 public:
  explicit TerseRun(Settings settings = {}, std::optional<Palette> palette = std::nullopt)
      : settings_(std::move(settings)), out_(&text_, std::move(palette)) {
    // Built in the constructor body, when out_ and settings_ both exist.
    format_ = make_terse_formatter(out_, settings_, 0);
  }

  // Stores the name before building the entry, so that the entry is made from the string kept in
  // names_ and not from the argument, which dies on return. The returned reference stays valid
  // through later calls, so a test may still change the entry before feeding its result.
  TestEntry& add(std::string name, TestKind kind = TestKind::Integration) {
    names_.push_back(std::move(name));
    entries_.push_back(entry_named(names_.back(), kind));
    return entries_.back();
  }

  void start(std::size_t count, std::optional<std::uint64_t> seed = std::nullopt) {
    // The total is the figure after the slash in progress counts such as ` 87/200`. It is taken as
    // given and not compared with the number of results fed later.
    state_.total = count;
    ASSERT_TRUE(format_->run_start(count, seed));
  }

  // Feeds one test in the order the formatter expects: start, then the state update, then the
  // result. record comes before test_result so that the state passed in already includes this
  // test. The function returns void because ASSERT_TRUE leaves it with a plain return.
  void result(const CompletedTest& test) {
    const std::size_t before = text_.size();
    ASSERT_TRUE(format_->test_start(*test.entry));
    record(state_, test);
    ASSERT_TRUE(format_->test_result(test, state_));
    EXPECT_GT(text_.size(), before) << "every result is written and flushed at once";
  }

  void results(TestResult::Kind kind, int count) {
    // Names restart at t0 on each call and may repeat within a run. That does no harm for passed
    // and ignored tests, which print a mark and no name.
    for (int i = 0; i < count; ++i) result(completed(add("t" + std::to_string(i)), kind));
  }

  std::string finish(bool expect_success) {
    // A fixed time makes the summary exact: 1234ms prints as 1.23s.
    state_.exec_time = 1234ms;
    auto finished = format_->run_finish(state_);
    EXPECT_TRUE(finished);
    // The outer result says whether the report could be written, the inner value whether the run
    // succeeded. EXPECT_TRUE does not stop the function, so the inner value is read only if there
    // is one.
    if (finished) {
      EXPECT_EQ(*finished, expect_success);
    }
    return text_;
  }

  Formatter& format() { return *format_; }
  RunState& state() { return state_; }
  const std::string& text() const { return text_; }

 private:
  Settings settings_;
  std::string text_;
  // Writes through a pointer to text_, so it is declared after text_, which is then constructed
  // first and destroyed last.
  Output out_;
  std::unique_ptr<Formatter> format_;
  RunState state_;
  std::deque<std::string> names_;  // deques keep entries and names in place
  std::deque<TestEntry> entries_;
};

// Eighteen marks do not fill a line, so no progress count appears, and the newline before the
// summary ends the row of dots.
TEST(TerseReport, EighteenPassesOnOneLine) {
  TerseRun run;
  run.start(18);
  run.results(TestResult::Kind::Ok, 18);
  EXPECT_EQ(run.finish(true),
            "\nrunning 18 tests\n" + std::string(18, '.') +
                "\ntest result: ok. 18 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in 1.23s\n\n");
}

TEST(TerseReport, ProgressLineAfterEightySevenCharacters) {
  TerseRun run;
  run.start(200, 7);
  run.results(TestResult::Kind::Ok, 100);
  run.results(TestResult::Kind::Ignored, 100);
  // A line holds 87 marks and then the count so far. The second line takes the last 13 passes and
  // 74 ignored tests, which makes 174, and the remaining 26 stay on an open line without a count.
  const std::string dots(87, '.');
  EXPECT_EQ(run.text(), "\nrunning 200 tests (shuffle seed: 7)\n" + dots + " 87/200\n" + std::string(13, '.') +
                            std::string(74, 'i') + " 174/200\n" + std::string(26, 'i'));
}

// A failure closes a partly filled line with its count, here 2/18, which leaves out the failure
// itself. The failure then gets a line of its own, and the 15 later dots start a fresh one. At the
// end come two failures sections, the first with captured output and the second with names.
TEST(TerseReport, FailingThirdResultBreaksTheLine) {
  TerseRun run;
  run.start(18);
  run.results(TestResult::Kind::Ok, 2);
  run.result(completed(run.add("fails"), TestResult::Kind::Failed, "checking\nfailed\n"));
  run.results(TestResult::Kind::Ok, 15);
  EXPECT_EQ(run.finish(false),
            "\nrunning 18 tests\n"
            ".. 2/18\n"
            "fails --- FAILED\n" +
                std::string(15, '.') +
                "\nfailures:\n"
                "\n"
                "---- fails stdout ----\n"
                "checking\nfailed\n"
                "\n"
                "\nfailures:\n"
                "    fails\n"
                "\ntest result: FAILED. 17 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; "
                "finished in 1.23s\n\n");
}

TEST(TerseReport, FailureLinesAtLineStartAndAfterProgress) {
  TerseRun run;
  run.start(91);
  // The message "why" does not appear in the progress output, where this kind reads the same as a
  // plain failure.
  run.result(completed(run.add("first"), TestResult::Kind::FailedWithMessage, "", std::nullopt, "why"));
  // The first 87 of these fill a line, and its count is 88 because the earlier failure is
  // included. The last one stands alone until the next failure closes its line at 89/91.
  run.results(TestResult::Kind::Ok, 88);
  run.result(completed(run.add("slow"), TestResult::Kind::TimeLimitExceeded));
  run.result(completed(run.add("last"), TestResult::Kind::Failed));
  // Failure lines count as results; a failure at the start of a line needs
  // no progress line before it.
  EXPECT_EQ(run.text(), "\nrunning 91 tests\nfirst --- FAILED\n" + std::string(87, '.') + " 88/91\n. 89/91\n" +
                            "slow --- FAILED\nlast --- FAILED\n");
}

TEST(TerseReport, ColoursMarksAndSummary) {
  // Each mark carries its own colour and reset, while names and progress counts stay plain.
  TerseRun run({}, test_palette());
  run.start(3);
  run.result(completed(run.add("a"), TestResult::Kind::Ok));
  run.result(completed(run.add("b"), TestResult::Kind::Ignored));
  run.result(completed(run.add("c"), TestResult::Kind::Failed));
  // Takes the entry from the recorded failures, so it must follow the failing result. That result
  // ended its line, and the notice therefore starts on a new one.
  ASSERT_TRUE(run.format().test_timeout(*run.state().failures.front().first, std::chrono::seconds(60)));
  EXPECT_EQ(run.finish(false),
            "\nrunning 3 tests\n<G>.</><Y>i</> 2/3\nc --- <R>FAILED</>\n"
            "test c has been running for over 60 seconds\n"
            "\nfailures:\n\nfailures:\n    c\n"
            "\ntest result: <R>FAILED</>. 1 passed; 1 failed; 1 ignored; 0 measured; 0 filtered out; "
            "finished in 1.23s\n\n");
}

TEST(TerseReport, SuccessesSectionWithShowOutput) {
  Settings settings;
  settings.show_output = true;
  TerseRun run(settings);
  run.start(3);
  // Output blocks keep the order in which tests finished, zeta before mid, while the list of names
  // is sorted. alpha wrote nothing, so it has a name but no block.
  run.result(completed(run.add("zeta"), TestResult::Kind::Ok, "from zeta\n"));
  run.result(completed(run.add("alpha"), TestResult::Kind::Ok));
  // The byte 0xff is not valid UTF-8 and comes out as the replacement character, ef bf bd. One
  // newline is added after each output, whether or not the output already ends with one.
  run.result(completed(run.add("mid"), TestResult::Kind::Ok, "bad \xff byte"));
  EXPECT_EQ(run.finish(true),
            "\nrunning 3 tests\n..."
            "\nsuccesses:\n"
            "\n"
            "---- zeta stdout ----\nfrom zeta\n\n"
            "---- mid stdout ----\nbad \xef\xbf\xbd byte\n"
            "\nsuccesses:\n"
            "    alpha\n    mid\n    zeta\n"
            "\ntest result: ok. 3 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in 1.23s\n\n");
}

// A test over its time limit makes the run fail and adds one to the failed count, but both
// failures sections stay empty: neither its captured output nor its name is listed. Only the
// progress line names it.
TEST(TerseReport, TimeLimitFailuresAreCountedNotNamed) {
  TerseRun run;
  run.start(1);
  run.result(completed(run.add("slow"), TestResult::Kind::TimeLimitExceeded, "output\n", 2s));
  EXPECT_EQ(run.finish(false),
            "\nrunning 1 test\nslow --- FAILED\n"
            "\nfailures:\n\nfailures:\n"
            "\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; finished in 1.23s\n\n");
}

TEST(TerseReport, LoneIgnoredTestShowsItsReason) {
  // The closing note appears only if the entry has a message, so both cases are run.
  for (const bool with_message : {true, false}) {
    TerseRun run;
    TestEntry& entry = run.add("needs_card");
    if (with_message) entry.ignore_message = "no card in this machine";
    run.start(1);
    run.result(completed(entry, TestResult::Kind::Ignored));
    // Set directly on the state, since finish passes that to the summary. Filtered tests are not
    // part of the total, so the header still says 1 test.
    run.state().filtered_out = 4;
    EXPECT_EQ(run.finish(true),
              "\nrunning 1 test\ni"
              "\ntest result: ok. 0 passed; 0 failed; 1 ignored; 0 measured; 4 filtered out; finished in 1.23s\n\n" +
                  std::string(with_message ? "test: needs_card, ignore_message: no card in this machine\n\n" : ""));
  }
}

TEST(TerseReport, BenchmarkKeepsItsNameLine) {
  TerseRun run({}, test_palette());
  TestEntry& bench = run.add("bench_sum");
  // The body is never run here. The figures below are set by hand, and the formatter only prints
  // them.
  bench.bench = [](Bencher&) {};
  run.start(1);
  CompletedTest measured = completed(bench, TestResult::Kind::Bench);
  measured.result.bench.median_ns = 1234;
  measured.result.bench.deviation_ns = 5;
  run.result(measured);
  // A benchmark gets a full line with its name instead of a mark. The expected text calls
  // bench_summary itself, so this checks the line around the figures and not how they are
  // formatted.
  EXPECT_EQ(run.text(),
            "\nrunning 1 test\ntest bench_sum ... <C>bench</>: " + bench_summary(measured.result.bench) + "\n");
}

// A stopped run: an `i` for each test it kept from starting, counted with
// the ignored, and the note after the summary.
TEST(TerseReport, StoppedRunMarksTheTestsNotRunAndClosesWithTheNote) {
  Settings settings;
  std::string text;
  Output out(&text, test_palette());
  report_test::StoppedRun run;
  // feed drives the formatter through the whole stopped run and returns false because the run did
  // not succeed. The counts add up to the announced six: 1 passed, 2 failed and 3 never started.
  EXPECT_FALSE(run.feed(*make_terse_formatter(out, settings, 0)));
  EXPECT_EQ(text,
            "\nrunning 6 tests\n<G>.</> 1/6\nfails --- <R>FAILED</>\nhangs --- <R>FAILED</>\n<Y>i</><Y>i</><Y>i</>" +
                std::string(report_test::StoppedRun::kFailures) +
                "\ntest result: <R>FAILED</>. 1 passed; 2 failed; 3 ignored; 0 measured; 2 filtered out; "
                "finished in 1.23s\n\n"
                "note: 3 tests not run: interrupted by SIGTERM\n\n");
}

TEST(TerseReport, FixtureRunMatchesGolden) {
  std::vector<std::string> args = {"--quiet", "--show-output"};
  args.insert(args.end(), kMixedRun.begin(), kMixedRun.end());
  const vrk::testing::Ran run = report_test::run_fixture(args);
  EXPECT_EQ(run.exit_code(), 101);
  // normalised puts `Ts` in place of the measured time, which differs from run to run and would
  // never match a stored text.
  report_test::expect_golden("report_terse.txt", report_test::normalised(run.out));
}

TEST(TerseReport, FixtureLoneIgnoredTest) {
  // One selected test and 23 filtered out make 24 in the fixture, so adding or removing a fixture
  // test changes the expected text.
  const vrk::testing::Ran run = report_test::run_fixture({"--format", "terse", "--exact", "ignored_with_reason"});
  EXPECT_EQ(run.exit_code(), 0);
  EXPECT_EQ(report_test::normalised(run.out),
            "\nrunning 1 test\ni\ntest result: ok. 0 passed; 0 failed; 1 ignored; 0 measured; 23 filtered out; "
            "finished in Ts\n\ntest: ignored_with_reason, ignore_message: needs a second card\n\n");
}

}  // namespace
}  // namespace vrk::harness
