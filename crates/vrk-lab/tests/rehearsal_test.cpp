// The lab rehearsed end to end: the real suite on the simulated card for 20
// hosts (VRK_HOST) of 4 cards over 7 nights, retrying on another card, with
// faults planted through VRK_SIM_FAULT: a dead card, an intermittent card
// (seeded), a slow card, a flaky test on every card and one night's broken
// build. The slow card is a second slower a launch: well beyond its
// siblings' mean plus 4 standard deviations even for the longest tests on a
// loaded machine, where their runner times spread by hundreds of ms. The run records are ingested into an SQLite file
// and a private PostgreSQL server, and each answer must name exactly the planted faults, with the records' own counts,
// the same from both stores.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "vrk/lab/command.h"
#include "vrk/record.h"
#include "vrk/testing/json.h"
#include "vrk/testing/postgres.h"
#include "vrk/testing/program.h"
#include "vrk/testing/scratch_folder.h"
#include "vrk/testing/text.h"

#include "lab_run.h"

namespace vrk::lab {
namespace {

using vrk::testing::Json;

constexpr int kHosts = 20;
constexpr int kNights = 7;
constexpr int kDeadHost = 3, kDeadCard = 1;
constexpr int kIntermittentHost = 7, kIntermittentCard = 2;
constexpr int kSlowHost = 11, kSlowCard = 3;
constexpr int kBrokenNight = 4;
constexpr const char* kFlakyTest = "all_tile_reduction_works";
constexpr const char* kBrokenTest = "all_tile_permutation_works";
constexpr const char* kBuild = "rehearsal-build";
constexpr const char* kBrokenBuild = "rehearsal-broken-build";

std::string host_name(int host) { return "lab-host-" + std::string(host < 10 ? "0" : "") + std::to_string(host); }

// The faults of one host's night, first match first.
std::string faults_of(int host, int night) {
  std::vector<std::string> rules;
  if (host == kDeadHost) rules.push_back("any/VRK_CARD=" + std::to_string(kDeadCard) + ":exit=1");
  if (host == kIntermittentHost) rules.push_back("any/VRK_CARD=" + std::to_string(kIntermittentCard) + ":exit=1@30%");
  if (night == kBrokenNight) rules.emplace_back("hardware/permutation:exit=1");
  rules.emplace_back("hardware/reduction:exit=1@30%");
  if (host == kSlowHost) rules.push_back("any/VRK_CARD=" + std::to_string(kSlowCard) + ":delay=1000");
  std::string text;
  for (const std::string& rule : rules) text += (text.empty() ? "" : ";") + rule;
  return text;
}

using tests::lab;
using tests::Ran;

Json answer(const std::string& command, const std::string& store) {
  const Ran ran = lab({command, "--db", store, "--json"});
  if (ran.status != 0) throw std::runtime_error(command + ": " + ran.err);
  return vrk::testing::parse_json(ran.out);
}

// What the records say, to check the answers' counts against.
struct Counted {
  std::map<std::string, std::int64_t> failed;  // by host/card
  std::set<std::string> cards_of_broken;       // host/card that ran the broken test in the broken build
};

Counted count(const std::vector<std::string>& records) {
  Counted counted;
  for (const std::string& path : records) {
    const auto record = record::read_record(vrk::testing::file_text(path));
    if (!record) throw std::runtime_error(path + ": " + record.error().reason);
    for (const record::Attempt& a : record->attempts) {
      const std::string card = record->header.host + "/" + a.card.value_or("");
      if (a.outcome == record::AttemptOutcome::Failed) ++counted.failed[card];
      if (a.test == kBrokenTest && record->header.build.id == kBrokenBuild) counted.cards_of_broken.insert(card);
    }
  }
  return counted;
}

TEST(Rehearsal, EachAnswerNamesExactlyThePlantedFaults) {
  const vrk::testing::ScratchFolder folder("vrk-lab-rehearsal");
  // Each host's nights in order, eight hosts at a time.
  std::vector<std::string> records;
  std::mutex guard;
  std::atomic<int> next_host{0};
  std::vector<std::string> failures;
  auto work = [&] {
    for (int host = next_host++; host < kHosts; host = next_host++) {
      const std::string tmp = folder / ("tmp-" + host_name(host));
      std::filesystem::create_directories(tmp);
      for (int night = 0; night < kNights; ++night) {
        const std::string record = folder / (host_name(host) + "-night" + std::to_string(night) + ".jsonl");
        const auto ran =
            vrk::testing::run_program({.path = VRK_SUITE_BINARY,
                                       // Each night in an order of its own, so that the slow card
                                       // draws tests its siblings ran on other nights of the build.
                                       .args = {"--test-threads", "4", "-Z", "unstable-options", "--shuffle-seed",
                                                std::to_string(host * 100 + night + 1)},
                                       .env = {{"VRK_TEST_BOOTSTRAP", "1"},
                                               {"VRK_HOST", host_name(host)},
                                               {"VRK_CARDS", "0,1,2,3"},
                                               {"VRK_CARD_RETRIES", "1"},
                                               {"VRK_BUILD_ID", night == kBrokenNight ? kBrokenBuild : kBuild},
                                               {"VRK_SIM_FAULT", faults_of(host, night)},
                                               {"VRK_SIM_FAULT_SEED", std::to_string(host * 100 + night + 1)},
                                               {"VRK_RUN_RECORD", record},
                                               {"TMPDIR", tmp}}});
        const std::lock_guard lock(guard);
        // Exit 101 is a failed test, as the broken night must have.
        if (ran.exit_code() != 0 && ran.exit_code() != 101) {
          failures.push_back(host_name(host) + " night " + std::to_string(night) + ": exit " +
                             std::to_string(ran.exit_code()) + ": " + ran.err);
        }
        records.push_back(record);
      }
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back(work);
  for (std::thread& thread : threads) thread.join();
  for (const std::string& failure : failures) ADD_FAILURE() << failure;
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kHosts * kNights));

  vrk::testing::PostgresServer server;
  const std::string sqlite = folder / "lab.sqlite";
  const std::string postgresql = server.create_database("rehearsal");
  for (const std::string& store : {sqlite, postgresql}) {
    std::vector<std::string> args = {"ingest", "--db", store};
    args.insert(args.end(), records.begin(), records.end());
    const Ran ingested = lab(args);
    ASSERT_EQ(ingested.status, 0) << ingested.err;
  }
  const Counted counted = count(records);
  const std::string dead = host_name(kDeadHost) + "/" + std::to_string(kDeadCard);
  const std::string intermittent = host_name(kIntermittentHost) + "/" + std::to_string(kIntermittentCard);
  const std::string slow = host_name(kSlowHost) + "/" + std::to_string(kSlowCard);

  for (const std::string& store : {sqlite, postgresql}) {
    SCOPED_TRACE(store);
    std::map<std::string, std::string> unwell;
    const Json cards = answer("cards", store);
    EXPECT_EQ(cards["cards"].items.size(), static_cast<std::size_t>(kHosts * 4));
    for (const Json& c : cards["cards"].items) {
      const std::string card = c["host"].text + "/" + c["card"].text;
      if (c["verdict"].text != "healthy") unwell[card] = c["verdict"].text;
      EXPECT_EQ(c["failed"].number, static_cast<double>(counted.failed.count(card) ? counted.failed.at(card) : 0))
          << card;
    }
    EXPECT_EQ(unwell.size(), 2U);
    EXPECT_EQ(unwell.count(dead), 1U);
    EXPECT_EQ(unwell.count(intermittent), 1U);
    EXPECT_EQ(unwell[dead], "sick");

    std::map<std::string, std::string> tests;
    const Json tests_answer = answer("tests", store);
    for (const Json& t : tests_answer["tests"].items) {
      if (t["verdict"].text != "stable") tests[t["test"].text] = t["verdict"].text;
      if (t["verdict"].text == "broken") {
        ASSERT_EQ(t["broken"].items.size(), 1U);
        EXPECT_EQ(t["broken"].items[0]["build"].text, kBrokenBuild);
        EXPECT_EQ(t["broken"].items[0]["cards"].number, static_cast<double>(counted.cards_of_broken.size()));
      }
      if (t["verdict"].text == "flaky") {
        EXPECT_EQ(t["flaky_on"].text, "everywhere");
      }
    }
    EXPECT_EQ(tests, (std::map<std::string, std::string>{{kFlakyTest, "flaky"}, {kBrokenTest, "broken"}}));

    std::set<std::string> named;
    const Json slow_answer = answer("slow", store);
    for (const Json& s : slow_answer["slow"].items) {
      named.insert(s["host"].text + "/" + s["card"].text + " " + s["what"].text);
      EXPECT_GT(s["ratio"].number, 1.5);
    }
    EXPECT_EQ(named, (std::set<std::string>{slow + " runner time"}));

    std::set<std::string> out;
    const Json oos = answer("out-of-service", store);
    for (const Json& e : oos["out_of_service"].items) {
      out.insert(e["host"].text + "/" + e["card"].text);
    }
    std::set<std::string> sick;
    for (const auto& [card, verdict] : unwell) {
      if (verdict == "sick") sick.insert(card);
    }
    EXPECT_EQ(out, sick);
  }
  for (const char* command : {"cards", "tests", "slow", "out-of-service"}) {
    EXPECT_EQ(lab({command, "--db", sqlite, "--json"}).out, lab({command, "--db", postgresql, "--json"}).out)
        << command;
  }
  EXPECT_EQ(lab({"cards", "--db", sqlite, "--fail-on", "sick"}).status, 1);
}

}  // namespace
}  // namespace vrk::lab
