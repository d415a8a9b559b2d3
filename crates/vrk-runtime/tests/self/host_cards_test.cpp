// Cards as the host's: suites without a lock pattern of their own share the
// host's folder of card locks, ctest of the relocatable tree spreads its
// tests over the cards VRK_CARDS names, tests of several processes get a card
// in the order they asked for one, a lock file removed while held never lets
// two suites drive one card, and a lock file that is no regular file stops
// the run. The host's folder is in the temporary folder, which each test
// gives a scratch folder of its own.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "suite_support.h"
#include "vrk/runtime/card_pool.h"
#include "vrk/testing/processes.h"
#include "vrk/testing/program.h"
#include "vrk/testing/scratch_folder.h"
#include "vrk/testing/text.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace vrk::testing;
using vrk::e2e::testing::alive_together;
using vrk::e2e::testing::runner_children;
using vrk::e2e::testing::runners_of;
using vrk::e2e::testing::without_vrk_variables;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The most runners of `suites` seen alive at once on one card, sampling
// until `done`.
int most_on_one_card(const std::vector<std::atomic<pid_t>*>& suites, const std::vector<std::string>& cards,
                     const std::atomic<bool>& done, std::set<std::string>& used) {
  int most = 0;
  while (!done) {
    for (const std::string& card : cards) {
      std::vector<ProcessStat> seen;
      for (const std::atomic<pid_t>* suite : suites) {
        if (*suite == 0) continue;
        for (const pid_t runner : runner_children(*suite, "VRK_CARD=" + card)) {
          if (std::optional<ProcessStat> stat = process_stat(runner)) seen.push_back(*stat);
        }
      }
      if (!seen.empty()) used.insert(card);
      most = std::max(most, alive_together(seen) ? static_cast<int>(seen.size()) : 1);
    }
  }
  return most;
}

TEST(HostCards, TwoSuitesWithoutALockPatternNeverDriveOneCard) {
  ScratchFolder tmp;
  const std::vector<std::string> cards = {"0", "1"};
  // One TMPDIR: the simulated card's own claim would refuse a second runner too.
  const EnvChanges env =
      without_vrk_variables({{"TMPDIR", tmp.path()}, {"VRK_CARDS", "0,1"}, {"VRK_SIM_FAULT", "any:delay=50"}});
  std::atomic<pid_t> suites[2] = {0, 0};
  std::atomic<bool> done{false};
  std::set<std::string> used;
  std::future<int> sampled = std::async(std::launch::async, [&] {
    return most_on_one_card({&suites[0], &suites[1]}, cards, done, used);
  });
  std::future<Ran> runs[2];
  for (int i = 0; i < 2; ++i) {
    runs[i] = std::async(std::launch::async, [&, i] {
      return run_program(
          {.path = VRK_SUITE_BINARY, .args = {"--test-threads", "2"}, .env = env, .on_start = [&, i](pid_t pid) {
             suites[i] = pid;
           }});
    });
  }
  const Ran first = runs[0].get();
  const Ran second = runs[1].get();
  done = true;
  EXPECT_EQ(sampled.get(), 1);
  EXPECT_EQ(first.exit_code(), 0) << first.out << first.err;
  EXPECT_EQ(second.exit_code(), 0) << second.out << second.err;
  EXPECT_EQ(used.size(), 2u);
  for (const std::string& id : cards) EXPECT_TRUE(fs::exists(tmp / ("vrk-cards/card-" + id + ".lock"))) << id;
}

// ctest of the relocatable tree, with cards in its environment, runs the
// hardware tests at once and each takes a free card of the host.
TEST(HostCards, CtestOfTheTreeSpreadsItsTestsOverTheCards) {
  const std::set<std::string> cards = {"0", "1", "2", "3"};
  ScratchFolder scratch;
  ScratchFolder tmp;
  const std::string tree = scratch / "tree";
  const Ran install =
      run_program({.path = VRK_CMAKE, .args = {"--install", VRK_BUILD_DIR, "--prefix", tree, "--strip"}});
  ASSERT_EQ(install.exit_code(), 0) << install.out << install.err;
  const Ran tested = run_program(
      {.path = "/bin/sh",
       .args = {"-c", "cd \"$1\" && shift && exec \"$@\"", "sh", tree, VRK_CTEST, "-L", "hardware", "-j", "8", "-V"},
       .env = without_vrk_variables({{"TMPDIR", tmp.path()},
                                     {"VRK_CARDS", "0,1,2,3"},
                                     {"VRK_SIM_FAULT", "any:delay=200"},
                                     {"VRK_TEST_NOCAPTURE", "1"}})});
  EXPECT_EQ(tested.exit_code(), 0) << tested.out << tested.err;
  EXPECT_THAT(tested.out, HasSubstr("100% tests passed, 0 tests failed out of 18"));
  std::set<std::string> seen;
  const std::regex card_line(": card (\\S+)\n");
  for (std::sregex_iterator it(tested.out.begin(), tested.out.end(), card_line), end; it != end; ++it) {
    seen.insert((*it)[1].str());
  }
  EXPECT_EQ(seen, cards) << tested.out;
}

// Pools of their own stand for processes: a card freed goes to the one that
// asked first, whichever asked later and whoever freed it.
TEST(HostCards, WaitersOfSeveralProcessesGetTheCardInTheOrderTheyAsked) {
  ScratchFolder dir;
  const auto configured = [&](vrk::e2e::CardPool& pool) {
    const std::optional<std::string> refused =
        pool.configure({vrk::e2e::CardSpec{"0", dir / "card-0.lock"}}, std::nullopt, false);
    if (refused) throw std::runtime_error(*refused);
  };
  vrk::e2e::CardPool holder;
  configured(holder);
  vrk::e2e::TestCards holding;
  vrk::Result<vrk::e2e::CardPool::Lease, vrk::e2e::CardError> held = holder.acquire(holding);
  ASSERT_TRUE(held.ok());
  std::mutex mutex;
  std::vector<std::string> order;
  std::vector<std::unique_ptr<vrk::e2e::CardPool>> waiters;
  std::vector<std::future<void>> waiting;
  for (const char* name : {"first", "second", "third"}) {
    waiters.push_back(std::make_unique<vrk::e2e::CardPool>());
    configured(*waiters.back());
    vrk::e2e::CardPool& pool = *waiters.back();
    waiting.push_back(std::async(std::launch::async, [&, name] {
      vrk::e2e::TestCards test;
      vrk::Result<vrk::e2e::CardPool::Lease, vrk::e2e::CardError> lease = pool.acquire(test);
      if (!lease) throw std::runtime_error(vrk::e2e::describe(lease.error()));
      {
        const std::scoped_lock lock(mutex);
        order.emplace_back(name);
      }
      std::this_thread::sleep_for(20ms);
      pool.release(std::move(*lease), false, test);
    }));
    std::this_thread::sleep_for(100ms);  // in line before the next asks
  }
  holder.release(std::move(*held), false, holding);
  for (std::future<void>& one : waiting) ASSERT_EQ(one.wait_for(20s), std::future_status::ready);
  for (std::future<void>& one : waiting) one.get();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));
}

// A suite holds the card while its runner sleeps; its lock file is removed;
// a second suite started then waits for the first to end.
TEST(HostCards, ALockFileRemovedWhileHeldNeverLetsTwoSuitesDriveOneCard) {
  struct Case {
    const char* what;
    EnvChanges settings;
    std::string lock;
  };
  ScratchFolder dir;
  const Case cases[] = {
      {"one card", {{"VRK_DEVICE_LOCK", dir / "card.lock"}}, dir / "card.lock"},
      {"a pool", {{"VRK_CARDS", "a"}, {"VRK_DEVICE_LOCK", dir / "card-{card}.lock"}}, dir / "card-a.lock"},
  };
  for (const Case& c : cases) {
    EnvChanges settings = c.settings;
    settings["VRK_PROBE_SLEEP_MS"] = "1500";
    const EnvChanges env = without_vrk_variables(settings);
    std::atomic<pid_t> second_suite{0};
    std::atomic<bool> overlapped{false};
    std::future<Ran> second;
    const Ran first = run_program({.path = VRK_PROBE_SUITE_BINARY,
                                   .args = {"--exact", "local_h2d_and_d2h_round_trip_works"},
                                   .env = env,
                                   .on_start = [&](pid_t suite) {
                                     for (int i = 0; i < 500 && runner_children(suite).empty(); ++i)
                                       std::this_thread::sleep_for(5ms);
                                     ASSERT_EQ(unlink(c.lock.c_str()), 0) << c.what;
                                     second = std::async(std::launch::async, [&] {
                                       return run_program({.path = VRK_PROBE_SUITE_BINARY,
                                                           .args = {"--exact", "local_h2d_and_d2h_round_trip_works"},
                                                           .env = env,
                                                           .on_start = [&](pid_t pid) { second_suite = pid; }});
                                     });
                                     // While the first runner lives, the second suite has none.
                                     while (!runner_children(suite).empty()) {
                                       if (second_suite != 0 && !runner_children(second_suite).empty())
                                         overlapped = true;
                                       std::this_thread::sleep_for(2ms);
                                     }
                                   }});
    ASSERT_TRUE(second.valid()) << c.what;
    const Ran then = second.get();
    EXPECT_EQ(first.exit_code(), 0) << c.what << first.out;
    EXPECT_EQ(then.exit_code(), 0) << c.what << then.out;
    EXPECT_FALSE(overlapped) << c.what << ": two suites drove one card";
  }
}

TEST(HostCards, ALockFileThatIsNoRegularFileStopsTheRunNamingTheSetting) {
  ScratchFolder dir;
  ASSERT_EQ(mkfifo((dir / "card.lock").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((dir / "card-1.lock").c_str(), 0600), 0);
  const std::pair<EnvChanges, std::string> cases[] = {
      {{{"VRK_DEVICE_LOCK", dir / "card.lock"}},
       "VRK_DEVICE_LOCK is `" + dir / "card.lock" + "`, should be a regular lock file; `" + dir / "card.lock" +
           "` is a FIFO."},
      {{{"VRK_CARDS", "0,1"}, {"VRK_DEVICE_LOCK", dir / "card-{card}.lock"}},
       "VRK_DEVICE_LOCK is `" + dir / "card-{card}.lock" + "`, should be a regular lock file; `" + dir / "card-1.lock" +
           "` is a FIFO."},
      {{{"VRK_DEVICE_LOCK", "/dev/null"}}, "VRK_DEVICE_LOCK is `/dev/null`, should be a regular lock file; "},
  };
  for (const auto& [settings, message] : cases) {
    const Ran run = run_program(
        {.path = VRK_PROBE_SUITE_BINARY, .env = without_vrk_variables(settings), .give_up = std::chrono::seconds(30)});
    EXPECT_EQ(run.exit_code(), 101) << message;
    EXPECT_THAT(run.err, HasSubstr(message));
    EXPECT_THAT(run.out, Not(HasSubstr("running")));
  }
}

}  // namespace
