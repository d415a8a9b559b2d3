// A test run again on another card (VRK_CARD_RETRIES) and cards taken out
// of service (VRK_CARD_STRIKES), end to end through the real binary on the
// simulated card: the lab's verdicts on a dead card, a broken test, a flaky
// test and a host whose every card is dead, in every report; the settings
// refused; and the simulated card's seeded draws, which replay a run.
#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "suite_support.h"
#include "vrk/testing/json.h"
#include "vrk/testing/program.h"
#include "vrk/testing/scratch_folder.h"
#include "vrk/testing/text.h"
#include "vrk/testing/xml.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace vrk::testing;
using vrk::e2e::testing::without_vrk_variables;

// A run of the suite on `threads` threads with the simulated card's claims and
// the cards' lock files in `tmp`, `faults` in VRK_SIM_FAULT, and the further
// settings and arguments given.
Ran run_suite(const ScratchFolder& tmp, const std::string& faults, EnvChanges settings, std::vector<std::string> args,
              const char* threads = "4") {
  settings["TMPDIR"] = tmp.path();
  settings["VRK_SIM_FAULT"] = faults;
  settings["VRK_TEST_BOOTSTRAP"] = "1";
  if (settings.contains("VRK_CARDS")) settings.try_emplace("VRK_DEVICE_LOCK", tmp / "card-{card}.lock");
  args.insert(args.begin(), {"--test-threads", threads});
  return run_program({.path = VRK_SUITE_BINARY, .args = std::move(args), .env = without_vrk_variables(settings)});
}

const std::vector<std::string> kJson = {"-Z", "unstable-options", "--format", "json"};
const std::vector<std::string> kJunit = {"-Z", "unstable-options", "--format", "junit"};

// The result events of a JSON report, by test name.
std::map<std::string, Json> results(const std::string& report) {
  std::map<std::string, Json> by_name;
  for (Json& line : json_lines(report)) {
    if (line["type"].text == "test" && line["event"].text != "started") by_name[line["name"].text] = line;
  }
  return by_name;
}

// The names of the tests that had an attempt on `card`, from their results.
std::set<std::string> tried_on(const std::map<std::string, Json>& tests, const std::string& card) {
  std::set<std::string> names;
  for (const auto& [name, result] : tests) {
    if (!result.has("attempts")) continue;
    for (const Json& attempt : result["attempts"].items) {
      if (attempt["card"].text == card) names.insert(name);
    }
  }
  return names;
}

// Four cards, card 2 dead: every test passes, card 2 is out of service after
// at most two tests tried it, and every report names it. Card 2 comes first
// in the list, so that a test takes it whenever it is free: the second test
// to try it is the next to start once the first one's verdict is in.
TEST(CardRetries, ADeadCardAmongFourIsTakenOutOfServiceAndEveryTestPasses) {
  ScratchFolder tmp;
  const std::string faults = "any/VRK_CARD=2:exit=1;any:delay=50";
  const EnvChanges settings = {{"VRK_CARDS", "2,0,1,3"}, {"VRK_CARD_RETRIES", "1"}};

  const Ran pretty = run_suite(tmp, faults, settings, {});
  EXPECT_EQ(pretty.exit_code(), 0) << pretty.out << pretty.err;
  EXPECT_THAT(pretty.out, HasSubstr("test result: ok. 18 passed; 0 failed;"));
  EXPECT_TRUE(std::regex_search(pretty.out, std::regex("\ncard 2 taken out of service: 2 tests failed on it and "
                                                       "passed on cards? [0-9, ]+\n")))
      << pretty.out;
  EXPECT_TRUE(std::regex_search(pretty.out, std::regex("\nnote: 2 tests passed on card [0-9, or]+ after failing on "
                                                       "card 2: [a-z0-9_]+, [a-z0-9_]+\n\ntest result: ok")))
      << pretty.out;

  const Ran json = run_suite(tmp, faults, settings, kJson);
  EXPECT_EQ(json.exit_code(), 0) << json.err;
  const std::map<std::string, Json> tests = results(json.out);
  const std::set<std::string> on_card_2 = tried_on(tests, "2");
  EXPECT_EQ(on_card_2.size(), 2u) << "a card kept for a verdict goes to no other test";
  for (const std::string& name : on_card_2) {
    const std::vector<Json>& attempts = tests.at(name)["attempts"].items;
    ASSERT_EQ(attempts.size(), 2u) << name;
    EXPECT_EQ(attempts[0]["outcome"].text, "failed") << name;
    EXPECT_THAT(attempts[0]["message"].text, HasSubstr("(card 2)")) << name;
    EXPECT_EQ(attempts[1]["outcome"].text, "ok") << name;
    EXPECT_EQ(tests.at(name)["verdict"].text, "passed_on_another_card") << name;
  }
  EXPECT_THAT(json.out, HasSubstr("{ \"type\": \"card\", \"event\": \"out_of_service\", \"card\": \"2\""));

  const Ran junit = run_suite(tmp, faults, settings, kJunit);
  EXPECT_EQ(junit.exit_code(), 0) << junit.err;
  EXPECT_EQ(xml_faults(junit.out), "");
  EXPECT_EQ(occurrences(junit.out, "<testcase "), 18);
  EXPECT_EQ(occurrences(junit.out, "<flakyFailure message=\""), 2);
  EXPECT_EQ(occurrences(junit.out, "(card 2)\" type=\"assert\"><system-out>"), 2) << junit.out;
}

// A broken test fails on every card tried, and no card pays for it.
TEST(CardRetries, ABrokenTestFailsOnEveryCardTriedAndTakesNoCardOut) {
  ScratchFolder tmp;
  const EnvChanges settings = {{"VRK_CARDS", "0,1,2,3"}, {"VRK_CARD_RETRIES", "1"}};
  const std::string faults = "hardware/reduction:exit=1";
  const Ran pretty = run_suite(tmp, faults, settings, {});
  EXPECT_EQ(pretty.exit_code(), 101);
  EXPECT_THAT(pretty.out, HasSubstr("test result: FAILED. 17 passed; 1 failed;"));
  EXPECT_TRUE(std::regex_search(pretty.out, std::regex("\nnote: 1 test failed on every card tried \\(cards \\d and "
                                                       "\\d\\): all_tile_reduction_works\n")))
      << pretty.out;
  EXPECT_THAT(pretty.out, Not(HasSubstr("taken out of service")));
  EXPECT_TRUE(
      std::regex_search(pretty.out, std::regex("\nattempt 2 on card \\d, after failing on card \\d\ncard \\d\n")))
      << pretty.out;

  const Ran junit = run_suite(tmp, faults, settings, kJunit);
  EXPECT_EQ(xml_faults(junit.out), "");
  EXPECT_EQ(occurrences(junit.out, "<testcase "), 18);
  EXPECT_EQ(occurrences(junit.out, "<rerunFailure message=\"hardware capability"), 1) << junit.out;
  EXPECT_TRUE(std::regex_search(junit.out, std::regex("name=\"all_tile_reduction_works\"[^>]*><failure message=\""
                                                      "[^\"]*\\(card \\d\\)\" type=\"assert\"/><rerunFailure")))
      << junit.out;
}

// A test that fails now and then passes on a retry on the one card there is,
// with a card id and without.
TEST(CardRetries, AFlakyTestOnOneCardPassesOnItsRetry) {
  // The fault fires on a first attempt only: VRK_ATTEMPT is unset there.
  const std::string faults = "hardware/reduction/VRK_ATTEMPT=:exit=1";
  struct Case {
    EnvChanges settings;
    const char* attempt_line;
    const char* note;
  };
  const Case cases[] = {
      {{{"VRK_CARDS", "7"}, {"VRK_CARD_RETRIES", "2"}},
       "\nattempt 2 on card 7, after failing on card 7\ncard 7\n",
       "\nnote: 1 test passed on a retry on card 7 after failing there (flaky): all_tile_reduction_works\n"},
      {{{"VRK_CARD_RETRIES", "1"}},
       "\nattempt 2, after failing\n",
       "\nnote: 1 test passed on a retry after failing (flaky): all_tile_reduction_works\n"},
  };
  for (const Case& c : cases) {
    ScratchFolder tmp;
    const Ran run = run_suite(tmp, faults, c.settings, {"--show-output"}, "2");
    EXPECT_EQ(run.exit_code(), 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr(c.attempt_line));
    EXPECT_THAT(run.out, HasSubstr(c.note));
    EXPECT_THAT(run.out, HasSubstr("test result: ok. 18 passed;"));
  }
}

// Every card dead: the run ends, every test failed on every card tried;
// with no runner that can even start, the cards go out of service and the
// tests still waiting fail at once.
TEST(CardRetries, AllCardsDeadEndTheRunWithEveryTestFailed) {
  ScratchFolder tmp;
  const Ran dead = run_suite(tmp, "any:exit=1", {{"VRK_CARDS", "0,1,2,3"}, {"VRK_CARD_RETRIES", "1"}}, {});
  EXPECT_EQ(dead.exit_code(), 101);
  EXPECT_THAT(dead.out, HasSubstr("test result: FAILED. 0 passed; 18 failed;"));
  int noted = 0;
  const std::regex note("\nnote: (\\d+) tests? failed on every card tried \\(cards \\d and \\d\\): ");
  for (std::sregex_iterator it(dead.out.begin(), dead.out.end(), note), end; it != end; ++it) {
    noted += std::stoi((*it)[1]);
  }
  EXPECT_EQ(noted, 18) << dead.out;

  ScratchFolder empty;
  const Ran unstartable =
      run_suite(tmp, "", {{"VRK_CARDS", "0,1,2,3"}, {"VRK_CARD_RETRIES", "1"}, {"VRK_RUNNER_DIR", empty.path()}}, {});
  EXPECT_EQ(unstartable.exit_code(), 101);
  EXPECT_THAT(unstartable.out, HasSubstr("test result: FAILED. 0 passed; 18 failed;"));
  for (const char* card : {"0", "1", "2", "3"}) {
    EXPECT_THAT(unstartable.out,
                HasSubstr("\ncard " + std::string(card) + " taken out of service: 2 launches could not start on it\n"));
  }
  EXPECT_THAT(unstartable.out, HasSubstr(":\nno card left in service\n"));
}

TEST(CardRetries, UnusableSettingsStopTheRunBeforeAnyTest) {
  const std::pair<EnvChanges, std::string> cases[] = {
      {{{"VRK_CARD_RETRIES", "-1"}}, "VRK_CARD_RETRIES is `-1`, should be a non-negative integer of at most 1000."},
      {{{"VRK_CARD_RETRIES", "one"}}, "VRK_CARD_RETRIES is `one`, should be a non-negative integer"},
      {{{"VRK_CARD_RETRIES", "1001"}}, "VRK_CARD_RETRIES is `1001`"},
      {{{"VRK_CARD_STRIKES", "0"}}, "VRK_CARD_STRIKES is `0`, should be a positive integer."},
      {{{"VRK_CARD_STRIKES", ""}}, "VRK_CARD_STRIKES is ``"},
  };
  for (const auto& [settings, message] : cases) {
    const Ran run = run_program({.path = VRK_PROBE_SUITE_BINARY, .env = without_vrk_variables(settings)});
    EXPECT_EQ(run.exit_code(), 101) << message;
    EXPECT_THAT(run.err, HasSubstr(message));
    EXPECT_THAT(run.out, Not(HasSubstr("running")));
  }
}

// The names of the tests that failed, from a pretty report.
std::set<std::string> failed_tests(const std::string& report) {
  std::set<std::string> failed;
  const std::regex line("\ntest (\\w+) \\.\\.\\. FAILED");
  for (std::sregex_iterator it(report.begin(), report.end(), line), end; it != end; ++it) failed.insert((*it)[1]);
  return failed;
}

// A seeded intermittent card fails the same launches on every run with that
// seed: some, not all.
TEST(SeededFaults, AnIntermittentCardRepeatsItsRunExactly) {
  ScratchFolder tmp;
  const EnvChanges settings = {{"VRK_CARDS", "2"}, {"VRK_SIM_FAULT_SEED", "11"}};
  const std::string faults = "any/VRK_CARD=2:exit=1@30%";
  const Ran first = run_suite(tmp, faults, settings, {}, "1");
  const Ran second = run_suite(tmp, faults, settings, {}, "1");
  const std::set<std::string> failed = failed_tests(first.out);
  EXPECT_EQ(failed_tests(second.out), failed);
  EXPECT_GT(failed.size(), 0u) << first.out;
  EXPECT_LT(failed.size(), 18u) << first.out;
  // Another seed fails another mix.
  EnvChanges other = settings;
  other["VRK_SIM_FAULT_SEED"] = "12";
  EXPECT_NE(failed_tests(run_suite(tmp, faults, other, {}, "1").out), failed);
}

}  // namespace
