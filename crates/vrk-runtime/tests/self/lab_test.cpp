// Several cards on one host, end to end through the real binary on the
// simulated card, which refuses a second runner on a card: the pool with
// several threads, two suite processes sharing the cards through lock files,
// a sick card named in every report, unusable card settings, ctest handing
// out the cards, and a suite killed outright leaving no runner behind.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "suite_support.h"
#include "vrk/testing/processes.h"
#include "vrk/testing/program.h"
#include "vrk/testing/scratch_folder.h"
#include "vrk/testing/text.h"

namespace {

using ::testing::HasSubstr;
using namespace vrk::testing;
using vrk::e2e::testing::runner_children;
using vrk::e2e::testing::without_vrk_variables;
using namespace std::chrono_literals;

const std::vector<std::string> kFourCards = {"0", "1", "2", "3"};

// What a sampler saw of the runners of some suites, card by card.
struct CardUse {
  int most_on_one_card = 0;  // the most runners alive at once on one card
  int most_at_once = 0;      // the most runners alive at once in all
  std::set<std::string> cards_used;
  int samples = 0;
};

// Samples the runners of `suites` (0 until a suite has started) until `done`.
CardUse sample_cards(const std::vector<std::atomic<pid_t>*>& suites, const std::vector<std::string>& cards,
                     const std::atomic<bool>& done) {
  CardUse use;
  while (!done) {
    int at_once = 0;
    for (const std::string& card : cards) {
      std::vector<vrk::testing::ProcessStat> seen;
      for (const std::atomic<pid_t>* suite : suites) {
        if (*suite == 0) continue;
        for (const pid_t runner : runner_children(*suite, "VRK_CARD=" + card)) {
          if (std::optional<vrk::testing::ProcessStat> stat = vrk::testing::process_stat(runner)) seen.push_back(*stat);
        }
      }
      const int on_card = vrk::e2e::testing::alive_together(seen) ? static_cast<int>(seen.size()) : 1;
      if (on_card > 0) use.cards_used.insert(card);
      use.most_on_one_card = std::max(use.most_on_one_card, on_card);
      at_once += on_card;
    }
    use.most_at_once = std::max(use.most_at_once, at_once);
    ++use.samples;
  }
  return use;
}

// How a suite program is run: its environment changes, and what to do with
// its pid once it has started.
struct Opts {
  EnvChanges env;
  std::function<void(pid_t)> on_start{};
};

Ran run_binary(const char* binary, const std::vector<std::string>& args, const Opts& opts = {}) {
  return run_program({.path = binary, .args = args, .env = opts.env, .on_start = opts.on_start});
}

// Settings of a run on the simulated card whose every launch takes `delay_ms`
// longer, with its card claims and profiles in `tmp`.
EnvChanges slow_cards(const ScratchFolder& tmp, const std::string& cards, const char* delay_ms,
                      const std::string& faults_before = "") {
  return without_vrk_variables(
      {{"TMPDIR", tmp.path()}, {"VRK_CARDS", cards}, {"VRK_SIM_FAULT", faults_before + "any:delay=" + delay_ms}});
}

TEST(CardLab, FourThreadsDriveFourCardsNeverTwoRunnersOnOne) {
  ScratchFolder tmp;
  std::atomic<pid_t> suite{0};
  std::atomic<bool> done{false};
  std::future<CardUse> sampled =
      std::async(std::launch::async, [&] { return sample_cards({&suite}, kFourCards, done); });
  const Ran run = run_binary(VRK_SUITE_BINARY, {"--test-threads", "4"},
                             Opts{slow_cards(tmp, "0,1,2,3", "150"), [&](pid_t pid) { suite = pid; }});
  done = true;
  const CardUse use = sampled.get();
  EXPECT_EQ(run.exit_code(), 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("test result: ok. 18 passed; 0 failed;"));
  EXPECT_GT(use.samples, 10);
  EXPECT_EQ(use.most_on_one_card, 1);
  EXPECT_EQ(use.cards_used.size(), 4u);
  EXPECT_GE(use.most_at_once, 2);
  EXPECT_LE(use.most_at_once, 4);
}

TEST(CardLab, TwoSuitesShareTheCardsThroughTheirLockFiles) {
  ScratchFolder tmp;
  EnvChanges env = slow_cards(tmp, "0,1", "100");
  env["VRK_DEVICE_LOCK"] = tmp / "card-{card}.lock";
  std::atomic<pid_t> suites[2] = {0, 0};
  std::atomic<bool> done{false};
  std::future<CardUse> sampled = std::async(std::launch::async, [&] {
    return sample_cards({&suites[0], &suites[1]}, {"0", "1"}, done);
  });
  std::future<Ran> runs[2];
  for (int i = 0; i < 2; ++i) {
    runs[i] = std::async(std::launch::async, [&, i] {
      return run_binary(VRK_SUITE_BINARY, {"--test-threads", "2"}, Opts{env, [&, i](pid_t pid) { suites[i] = pid; }});
    });
  }
  const Ran first = runs[0].get();
  const Ran second = runs[1].get();
  done = true;
  const CardUse use = sampled.get();
  EXPECT_EQ(first.exit_code(), 0) << first.out << first.err;
  EXPECT_EQ(second.exit_code(), 0) << second.out << second.err;
  EXPECT_EQ(use.most_on_one_card, 1);
  EXPECT_EQ(use.cards_used.size(), 2u);
}

// The names of the tests whose captured output says they took `card`, from
// a pretty report with --show-output.
std::set<std::string> tests_on_card(const std::string& report, const std::string& card) {
  std::set<std::string> tests;
  const std::regex heading("---- (\\w+) stdout ----");
  std::string section;
  for (const std::string& line : lines_of(report)) {
    std::smatch match;
    if (std::regex_match(line, match, heading)) {
      section = match[1];
    } else if (line == "card " + card && !section.empty()) {
      tests.insert(section);
    }
  }
  return tests;
}

TEST(CardLab, ASickCardFailsExactlyTheTestsThatTookItAndEveryReportNamesIt) {
  ScratchFolder tmp;
  const auto env = slow_cards(tmp, "0,1,2,3", "100", "any/VRK_CARD=2:exit=1;");
  const Ran pretty = run_binary(VRK_SUITE_BINARY, {"--test-threads", "4", "--show-output"}, Opts{env, nullptr});
  EXPECT_EQ(pretty.exit_code(), 101) << pretty.err;
  const std::set<std::string> on_card_2 = tests_on_card(pretty.out, "2");
  ASSERT_FALSE(on_card_2.empty()) << pretty.out;
  std::set<std::string> failed;
  const std::regex failed_line("\ntest (\\w+) \\.\\.\\. FAILED");
  for (std::sregex_iterator it(pretty.out.begin(), pretty.out.end(), failed_line), end; it != end; ++it) {
    failed.insert((*it)[1].str());
  }
  EXPECT_EQ(failed, on_card_2);
  const std::regex message("failed with exit status: 1 \\(card 2\\)\n");
  EXPECT_EQ(static_cast<std::size_t>(std::distance(std::sregex_iterator(pretty.out.begin(), pretty.out.end(), message),
                                                   std::sregex_iterator())),
            failed.size());

  // Every other format names the card of every failure too.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-q"},
                                               {"-Z", "unstable-options", "--format", "json"},
                                               {"-Z", "unstable-options", "--format", "junit"}}) {
    EnvChanges with_bootstrap = env;
    with_bootstrap["VRK_TEST_BOOTSTRAP"] = "1";
    std::vector<std::string> all = {"--test-threads", "4"};
    all.insert(all.end(), args.begin(), args.end());
    const Ran run = run_binary(VRK_SUITE_BINARY, all, Opts{with_bootstrap, nullptr});
    EXPECT_EQ(run.exit_code(), 101) << args.back();
    EXPECT_THAT(run.out, HasSubstr("failed with exit status: 1 (card 2)")) << args.back() << "\n" << run.out;
    EXPECT_THAT(run.out, Not(HasSubstr("(card 0)"))) << args.back();
  }
}

TEST(CardLab, UnusableCardSettingsStopTheRunBeforeAnyTest) {
  const std::pair<EnvChanges, std::string> cases[] = {
      {{{"VRK_CARDS", ""}}, "VRK_CARDS is ``, should be"},
      {{{"VRK_CARDS", "0,0"}}, "VRK_CARDS is `0,0`, should be a list that names each card once"},
      {{{"VRK_CARDS", "0;1"}}, "VRK_CARDS is `0;1`, should be"},
      {{{"VRK_CARDS", "0,1"}, {"VRK_DEVICE_LOCK", "/tmp/card.lock"}}, "VRK_DEVICE_LOCK is `/tmp/card.lock`"},
      {{{"CTEST_RESOURCE_GROUP_COUNT", "1"}}, "CTEST_RESOURCE_GROUP_0_CARDS is not set"},
      {{{"CTEST_RESOURCE_GROUP_COUNT", "1"}, {"CTEST_RESOURCE_GROUP_0_CARDS", "gpus"}},
       "CTEST_RESOURCE_GROUP_0_CARDS is `gpus`"},
  };
  for (const auto& [settings, message] : cases) {
    const Ran run = run_binary(VRK_PROBE_SUITE_BINARY, {}, Opts{without_vrk_variables(settings), nullptr});
    EXPECT_EQ(run.exit_code(), 101) << message;
    EXPECT_THAT(run.err, HasSubstr(message)) << run.err;
    EXPECT_THAT(run.out, Not(HasSubstr("running")));
  }
}

// ctest hands every hardware test one card of the resource file
// that the build writes for VRK_CARDS: a project of its own registers the
// built suite as the build does with cards, and ctest runs it.
TEST(CardLab, CtestHandsEveryTestOneCard) {
  ScratchFolder project;
  std::ofstream(project / "CMakeLists.txt")
      << "cmake_minimum_required(VERSION 3.25)\n"
         "project(vrk_cards_registration NONE)\n"
         "set(VRK_BUILD_TESTS ON)\n"
         "include(" VRK_SOURCE_ROOT
         "/cmake/vrk.cmake)\n"
         "enable_testing()\n"
         "add_executable(hardware_e2e IMPORTED)\n"
         "set_target_properties(hardware_e2e PROPERTIES IMPORTED_LOCATION " VRK_SUITE_BINARY
         ")\n"
         "vrk_cards_resource_spec(\"0,1,2,3\" ${CMAKE_BINARY_DIR}/cards.json)\n"
         "vrk_harness_tests(hardware_e2e LABELS hardware RESOURCE_GROUPS cards:1)\n";
  const std::string build = project / "build";
  const Ran configured = run_binary(VRK_CMAKE, {"-S", project.path(), "-B", build});
  ASSERT_EQ(configured.exit_code(), 0) << configured.out << configured.err;
  ScratchFolder tmp;
  EnvChanges env =
      without_vrk_variables({{"TMPDIR", tmp.path()}, {"VRK_SIM_FAULT", "any:delay=100"}, {"VRK_TEST_NOCAPTURE", "1"}});
  const Ran tested = run_binary(
      VRK_CTEST,
      {"--test-dir", build, "-L", "hardware", "-j", "8", "--resource-spec-file", build + "/cards.json", "-V"},
      Opts{env, nullptr});
  EXPECT_EQ(tested.exit_code(), 0) << tested.out << tested.err;
  EXPECT_THAT(tested.out, HasSubstr("100% tests passed, 0 tests failed out of 18"));
  // The simulated card refuses a second runner on a card, so eighteen passes
  // mean no card was shared; each test said which card it took.
  std::set<std::string> cards;
  const std::regex card_line(": card (\\d)\n");
  for (std::sregex_iterator it(tested.out.begin(), tested.out.end(), card_line), end; it != end; ++it) {
    cards.insert((*it)[1].str());
  }
  EXPECT_EQ(cards, std::set<std::string>(kFourCards.begin(), kFourCards.end()));
}

// A suite killed by SIGKILL while its runner hangs, ignoring SIGTERM too:
// the runner is gone at once, and a second suite on the same lock file never
// has its runner alive beside the first one's.
TEST(CardLab, ASuiteKilledOutrightLeavesNoRunnerAndNoCardInUse) {
  ScratchFolder tmp;
  const std::string lock = tmp / "card.lock";
  const std::string marker = "VRK_TEST_MARKER_" + std::to_string(getpid()) + "_KILLED";
  pid_t first_runner = 0;
  std::chrono::steady_clock::duration runner_lived{};
  const Ran killed = run_binary(VRK_PROBE_SUITE_BINARY, {"--exact", "local_h2d_and_d2h_round_trip_works"},
                                Opts{without_vrk_variables({{"VRK_DEVICE_LOCK", lock},
                                                            {"VRK_PROBE_SLEEP_MS", "60000"},
                                                            {"VRK_PROBE_IGNORE_TERM", "1"},
                                                            {marker, "first"}}),
                                     [&](pid_t suite) {
                                       for (int i = 0; i < 500 && first_runner == 0; ++i) {
                                         const std::vector<pid_t> runners = runner_children(suite);
                                         if (!runners.empty()) first_runner = runners.front();
                                         std::this_thread::sleep_for(10ms);
                                       }
                                       kill(suite, SIGKILL);
                                       const auto killed_at = std::chrono::steady_clock::now();
                                       if (first_runner != 0) ends_within(first_runner, 10s);
                                       runner_lived = std::chrono::steady_clock::now() - killed_at;
                                     }});
  ASSERT_NE(first_runner, 0) << "the runner was not seen";
  EXPECT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL);
  EXPECT_LT(runner_lived, 1s);
  EXPECT_EQ(processes_marked(marker + "=first"), 0) << "a runner outlived the suite";
  const Ran next = run_binary(VRK_PROBE_SUITE_BINARY, {"--exact", "local_h2d_and_d2h_round_trip_works"},
                              Opts{without_vrk_variables({{"VRK_DEVICE_LOCK", lock}}), nullptr});
  EXPECT_EQ(next.exit_code(), 0) << next.out << next.err;
}

}  // namespace
