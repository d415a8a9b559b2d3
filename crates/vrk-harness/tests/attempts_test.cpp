// Tests run more than once by their suite (run_attempt, attempt_ended) and
// cards taken out of service, through the run loop and every report format:
// what each attempt captured, the verdict, the summary notes, JSON's
// attempts and card events, JUnit's flaky and rerun failures. Also the
// context a program hands the test functions that take one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "report.h"
#include "report_support.h"
#include "run.h"
#include "vrk/testing/json.h"
#include "vrk/testing/xml.h"

namespace vrk::harness {
namespace {

using report_test::StringOutput;

// One attempt on `card`, which fails with `failure` when it has one.
void attempt_on(const char* card, const char* failure) {
  // Printed before a failure can end the attempt, so the output of a failed attempt still opens
  // with its card.
  print(std::string("card ") + card + "\n");
  if (failure != nullptr) fail(failure);
}

// A suite's retry loop in miniature: runs the attempts given, stopping at
// the first that passes, and fails with the last failure.
Result<void, std::string> run_attempts(const std::vector<std::pair<const char*, const char*>>& attempts) {
  // The failure of the latest attempt, empty once one has passed. With no attempts at all it stays
  // empty and the suite passes.
  std::optional<std::string> failure;
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    // Printed after attempt_ended has closed the attempt before, so the line belongs to the output
    // of the new one: a second attempt on card 0 captures "attempt 2", then "card 0".
    if (i > 0) print("attempt " + std::to_string(i + 1) + "\n");
    const auto& [card, message] = attempts[i];
    failure = run_attempt([&] { attempt_on(card, message); });
    // Called for a pass as well, before the loop can stop, because the verdict depends on the card
    // of the passing attempt.
    attempt_ended(Attempt{std::string(card), failure});
    if (!failure) break;
  }
  // Only the last failure becomes the result of the test; the earlier ones are known through
  // attempt_ended alone.
  if (failure) return vrk::err(*failure);
  return {};
}

// Reports the card from inside the test, before its attempts, so JSON has to place the card event
// ahead of this test's result.
Result<void, std::string> elsewhere() {
  card_out_of_service("2", "2 tests failed on it and passed on cards 0, 3");
  return run_attempts({{"2", "dead card"}, {"0", nullptr}});
}
// Fails on the same card as elsewhere but passes on another, which makes the summary merge both
// tests into one note with "card 0 or 3".
Result<void, std::string> also_elsewhere() { return run_attempts({{"2", "dead card"}, {"3", nullptr}}); }
// Passing on the very card it failed on is what separates flaky from passing elsewhere.
Result<void, std::string> flaky() { return run_attempts({{"1", "now and then"}, {"1", nullptr}}); }
// The two messages differ so that the reports can be checked for which attempt each failure came
// from.
Result<void, std::string> broken() { return run_attempts({{"0", "broken"}, {"2", "broken again"}}); }
// One passing attempt counts as no retry: the reports show this test without attempts or verdict.
Result<void, std::string> once() { return run_attempts({{"3", nullptr}}); }

TestEntry make(std::string_view name, TestFn run) {
  TestEntry entry = report_test::entry_named(name);
  entry.run = run;
  return entry;
}

// The five tests run on one thread, in this order, into `format`.
struct Ran {
  std::string text;
  bool success = false;
};

// Builds the same run for each format, so the tests differ only in what they look for in the text.
// `settings` is a local that the plan points to and must stay alive until run_tests returns.
Ran run_in(OutputFormat format) {
  Settings settings;
  settings.format = format;
  RunPlan plan;
  plan.settings = &settings;
  // also_elsewhere runs second yet comes first in the expected note, which shows that the notes
  // sort names and do not follow the run order.
  plan.tests = {make("elsewhere", elsewhere), make("also_elsewhere", also_elsewhere), make("flaky", flaky),
                make("broken", broken), make("once", once)};
  // One thread keeps the results in plan order, which the JSON test needs when it looks at the
  // line right after the card event.
  plan.concurrency = 1;
  plan.start = std::chrono::steady_clock::now();
  StringOutput output;
  std::unique_ptr<Formatter> formatter;
  switch (format) {
    case OutputFormat::Pretty: formatter = make_pretty_formatter(output.out, settings, false, 0); break;
    case OutputFormat::Terse: formatter = make_terse_formatter(output.out, settings, 0); break;
    case OutputFormat::Json: formatter = make_json_formatter(output.out, settings); break;
    case OutputFormat::Junit: formatter = make_junit_formatter(output.out, settings); break;
  }
  const auto outcome = run_tests(plan, *formatter, nullptr);
  // A run with failing tests is still an outcome, so this is reached only when the run itself
  // broke. It throws because the ASSERT macros cannot be used in a function that returns a value.
  if (!outcome) throw std::runtime_error("the run failed");
  return Ran{output.text, outcome.value().success};
}

// The text from the card event to the counts in one piece, so the order of the notes is checked
// too. The four passes are elsewhere, also_elsewhere, flaky and once, since a test that passes on
// a retry counts as passed; broken is the one failure. It stops before the remaining counts and
// the run time.
constexpr std::string_view kNotes =
    "\ncard 2 taken out of service: 2 tests failed on it and passed on cards 0, 3\n"
    "note: 2 tests passed on card 0 or 3 after failing on card 2: also_elsewhere, elsewhere\n"
    "note: 1 test passed on a retry on card 1 after failing there (flaky): flaky\n"
    "note: 1 test failed on every card tried (cards 0 and 2): broken\n"
    "\ntest result: FAILED. 4 passed; 1 failed;";

TEST(Attempts, EachAttemptKeepsWhatItPrintedAndTheVerdictFollowsTheCards) {
  Settings settings;
  RunPlan plan;
  plan.settings = &settings;
  plan.tests = {make("elsewhere", elsewhere), make("flaky", flaky), make("broken", broken), make("once", once)};
  plan.concurrency = 2;
  plan.start = std::chrono::steady_clock::now();
  // A formatter that writes nothing and keeps a copy of each finished test, so attempts and
  // verdicts can be checked directly and not through a report's text.
  struct Keeper final : Formatter {
    IoResult run_start(std::size_t, std::optional<std::uint64_t>) override { return {}; }
    IoResult test_start(const TestEntry&) override { return {}; }
    IoResult test_timeout(const TestEntry&, std::chrono::nanoseconds) override { return {}; }
    IoResult test_result(const CompletedTest& test, const RunState&) override {
      tests.push_back(test);
      return {};
    }
    Result<bool, IoError> run_finish(const RunState& state) override { return state.succeeded(); }
    std::vector<CompletedTest> tests;
  } keeper;
  ASSERT_TRUE(run_tests(plan, keeper, nullptr).ok());
  // Two threads may finish the tests in any order, so they are looked up by name. The copies still
  // point to entries owned by `plan`, which lives to the end of the test.
  std::map<std::string, CompletedTest> by_name;
  for (const CompletedTest& test : keeper.tests) by_name[std::string(test.entry->name)] = test;

  const CompletedTest& moved = by_name.at("elsewhere");
  EXPECT_EQ(moved.result.kind, TestResult::Kind::Ok);
  EXPECT_EQ(moved.verdict, Verdict::PassedOnAnotherCard);
  ASSERT_EQ(moved.attempts.size(), 2u);
  EXPECT_EQ(moved.attempts[0].attempt.failure, "dead card");
  // Checks up to the opening parenthesis and then, separately, from the colon before the message,
  // leaving open what the report puts in between.
  EXPECT_TRUE(moved.attempts[0].output.starts_with("card 2\n\nthread 'elsewhere' (")) << moved.attempts[0].output;
  EXPECT_NE(moved.attempts[0].output.find(":\ndead card\n"), std::string::npos) << moved.attempts[0].output;
  EXPECT_EQ(moved.attempts[1].output, "attempt 2\ncard 0\n");
  // The pieces joined give the whole output, so splitting by attempt neither loses nor repeats a
  // byte.
  EXPECT_EQ(moved.attempts[0].output + moved.attempts[1].output, moved.output);

  EXPECT_EQ(by_name.at("flaky").verdict, Verdict::Flaky);
  const CompletedTest& broken_test = by_name.at("broken");
  EXPECT_EQ(broken_test.result.kind, TestResult::Kind::Failed);
  EXPECT_EQ(broken_test.verdict, Verdict::FailedOnEveryCard);
  // Each failed attempt's report once, the last one's too.
  std::size_t reports = 0;
  // Stepping one past each match keeps find from returning the same place again.
  for (std::size_t at = 0; (at = broken_test.output.find(") panicked at ", at)) != std::string::npos; ++at) ++reports;
  // One report for each of the two attempts. The error run_attempts returns at the end repeats the
  // last failure and must not add a third.
  EXPECT_EQ(reports, 2u) << broken_test.output;
  EXPECT_TRUE(by_name.at("once").attempts.empty());
  EXPECT_EQ(by_name.at("once").verdict, Verdict::None);
}

TEST(Attempts, TheConsoleSummariesNameTheCardsAndVerdictsBeforeTheResultLine) {
  // Both console formats must contain the same block.
  for (const OutputFormat format : {OutputFormat::Pretty, OutputFormat::Terse}) {
    const Ran ran = run_in(format);
    EXPECT_FALSE(ran.success);
    EXPECT_NE(ran.text.find(kNotes), std::string::npos) << ran.text;
  }
}

TEST(Attempts, JsonGivesEveryAttemptAndTheCardEventBeforeTheResultOfItsTest) {
  const Ran ran = run_in(OutputFormat::Json);
  const std::vector<vrk::testing::Json> lines = vrk::testing::json_lines(ran.text);
  // One "type name event" text per line, without the name where the line has none, so that
  // neighbours can be compared as plain strings.
  std::vector<std::string> order;
  order.reserve(lines.size());
  for (const vrk::testing::Json& line : lines) {
    order.push_back(line["type"].text + (line.has("name") ? " " + line["name"].text : "") + " " + line["event"].text);
  }
  const auto card = std::find(order.begin(), order.end(), "card out_of_service");
  ASSERT_NE(card, order.end()) << ran.text;
  EXPECT_EQ(*(card + 1), "test elsewhere ok");
  // `order` has one element per JSON line, so a position in it is also the index of the parsed
  // line.
  const vrk::testing::Json& event = lines[static_cast<std::size_t>(card - order.begin())];
  EXPECT_EQ(event["card"].text, "2");
  EXPECT_EQ(event["message"].text, "2 tests failed on it and passed on cards 0, 3");

  for (const vrk::testing::Json& line : lines) {
    // Leaves only the result lines of tests, as start lines and those of other types carry no
    // attempts.
    if (line["type"].text != "test" || line["event"].text == "started") continue;
    const std::string name = line["name"].text;
    if (name == "once") {
      EXPECT_FALSE(line.has("attempts"));
      // The checks below need two attempts, which this test does not have.
      continue;
    }
    const std::vector<vrk::testing::Json>& attempts = line["attempts"].items;
    ASSERT_EQ(attempts.size(), 2u) << name;
    EXPECT_EQ(attempts[0]["outcome"].text, "failed") << name;
    // Every retried test fails first; only broken fails again on its second attempt.
    EXPECT_EQ(attempts[1]["outcome"].text, name == "broken" ? "failed" : "ok") << name;
    if (name == "elsewhere") {
      EXPECT_EQ(line["verdict"].text, "passed_on_another_card");
      EXPECT_EQ(attempts[0]["card"].text, "2");
      EXPECT_EQ(attempts[0]["message"].text, "dead card");
      EXPECT_EQ(attempts[1]["card"].text, "0");
      EXPECT_EQ(attempts[1]["message"].text, "");
    }
    if (name == "flaky") EXPECT_EQ(line["verdict"].text, "flaky");
    if (name == "broken") EXPECT_EQ(line["verdict"].text, "failed_on_every_card");
  }
}

TEST(Attempts, JunitHasOneTestcaseEachWithFlakyOrRerunFailures) {
  const Ran ran = run_in(OutputFormat::Junit);
  EXPECT_EQ(vrk::testing::xml_faults(ran.text), "");
  const auto testcase = [&](std::string_view name) {
    // The quotes on both sides of the name keep "elsewhere" from matching inside "also_elsewhere".
    const std::size_t start = ran.text.find("<testcase classname=\"integration\" name=\"" + std::string(name) + "\"");
    if (start == std::string::npos) return std::string();
    // 11 is the length of "</testcase>", so the piece includes its closing tag. This suits only
    // test cases written with one; the test that ran once is a self-closing element and is looked
    // for in the whole text.
    return ran.text.substr(start, ran.text.find("</testcase>", start) + 11 - start);
  };
  std::size_t testcases = 0;
  for (std::size_t at = 0; (at = ran.text.find("<testcase ", at)) != std::string::npos; ++at) ++testcases;
  // Five tests give five elements, although the run made nine attempts.
  EXPECT_EQ(testcases, 5u);
  const std::string moved = testcase("elsewhere");
  // A failure that a later attempt made good is a flakyFailure, with that attempt's own output
  // inside it.
  EXPECT_NE(moved.find("<flakyFailure message=\"dead card\" type=\"assert\"><system-out><![CDATA[card 2]]>&#xA;"),
            std::string::npos)
      << moved;
  // A plain failure element would mark the test as failed although it passed in the end.
  EXPECT_EQ(moved.find("<failure"), std::string::npos) << moved;
  const std::string broken_case = testcase("broken");
  // When no attempt passes, the first failure is the main one and the later one becomes a
  // rerunFailure, although the test function itself returned the later message.
  EXPECT_NE(broken_case.find("<failure message=\"broken\" type=\"assert\"/><rerunFailure message=\"broken again\" "
                             "type=\"assert\"><system-out><![CDATA[attempt 2]]>&#xA;"),
            std::string::npos)
      << broken_case;
  // A test of one attempt as any passing test.
  EXPECT_NE(ran.text.find("<testcase classname=\"integration\" name=\"once\" time=\"0\"/><system-out/>"),
            std::string::npos);
}

TEST(Attempts, VerdictsFollowTheCardsOfTheAttempts) {
  const std::optional<std::string> failed = "no";
  // An attempt without a failure is one that passed.
  const std::optional<std::string> none;
  struct Case {
    std::vector<Attempt> attempts;
    Verdict verdict;
  };
  // Fewer than two attempts give no verdict, even after a failure. A final pass is flaky if that
  // card had failed at any earlier attempt, not just the one before: 2, 3, 2 is flaky, while 2, 3,
  // 0 passed on another card. Attempts without a card count as made on the same one, so a pass
  // after a failure there is flaky too.
  const Case cases[] = {
      {{}, Verdict::None},
      {{{"0", failed}}, Verdict::None},
      {{{"2", failed}, {"0", none}}, Verdict::PassedOnAnotherCard},
      {{{"2", failed}, {"3", failed}, {"0", none}}, Verdict::PassedOnAnotherCard},
      {{{"2", failed}, {"3", failed}, {"2", none}}, Verdict::Flaky},
      {{{std::nullopt, failed}, {std::nullopt, none}}, Verdict::Flaky},
      {{{"2", failed}, {"0", failed}}, Verdict::FailedOnEveryCard},
      {{{std::nullopt, failed}, {std::nullopt, failed}}, Verdict::FailedOnEveryCard},
  };
  for (const Case& c : cases) EXPECT_EQ(verdict_of(c.attempts), c.verdict) << c.attempts.size();
}

// The program's context reaches the test functions that take one, as given.
int seen_context = 0;
Result<void, std::string> takes_context(const TestContext& context) {
  const int* number = context.get<int>();
  // Asking for a long must give null although the context is an int: get matches the exact type
  // and does not convert.
  if (number == nullptr || context.get<long>() != nullptr) return vrk::err(std::string("no int context"));
  seen_context = *number;
  return {};
}

TEST(TestContext, ReachesTheTestFunctionsThatTakeOne) {
  Settings settings;
  RunPlan plan;
  plan.settings = &settings;
  TestEntry entry = report_test::entry_named("with_context");
  // Set in place of `run`, which the other tests here use, so the context has to arrive through
  // the run loop.
  entry.run_with = takes_context;
  plan.tests = {entry};
  plan.concurrency = 1;
  plan.start = std::chrono::steady_clock::now();
  int context = 42;
  plan.context = TestContext::of(context);
  StringOutput output;
  const std::unique_ptr<Formatter> formatter = make_terse_formatter(output.out, settings, 0);
  const auto outcome = run_tests(plan, *formatter, nullptr);
  ASSERT_TRUE(outcome.ok());
  EXPECT_TRUE(outcome.value().success) << output.text;
  // The variable starts at 0, so 42 shows both that the function ran and that it was given the
  // value of this plan.
  EXPECT_EQ(seen_context, 42);
}

}  // namespace
}  // namespace vrk::harness
