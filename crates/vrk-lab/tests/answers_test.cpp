// The rules of the lab's answers on small tables whose answer is known: the
// exact test, the card verdict's thresholds, a broken build that makes no
// card sick, the lab's cards when a host has one, flaky and broken tests,
// and a slow card named only after three slow runs in a row.
#include "vrk/lab/answers.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vrk::lab {
namespace {

TEST(LabRules, FisherExactTestMatchesKnownTables) {
  struct Case {
    std::int64_t a, b, c, d;
    double p;
  };
  // The tea-tasting table, and tables summed by hand from the hypergeometric terms.
  const Case cases[] = {
      {3, 1, 1, 3, 0.24285714},      // (16 + 1) / 70
      {4, 0, 0, 4, 1.0 / 70},        // the one extreme table
      {0, 10, 5, 5, 1},              // no failure here: no evidence
      {5, 0, 0, 15, 1.0 / 15504},    // C(20, 5)
      {1, 9, 1, 9, 1 - 90.0 / 380},  // P(X >= 1) = 1 - P(X = 0) = 1 - C(10,0)C(10,2)/C(20,2)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " " + std::to_string(c.b) + " " + std::to_string(c.c) + " " +
                 std::to_string(c.d));
    EXPECT_NEAR(fisher_greater(c.a, c.b, c.c, c.d), c.p, c.p * 1e-6);
  }
  // Large tables stay finite and tiny.
  const double p = fisher_greater(200, 80, 6, 1800);
  EXPECT_GT(p, 0);
  EXPECT_LT(p, 1e-100);
}

TEST(LabRules, CardVerdictTakesEveryThreshold) {
  struct Case {
    const char* why;
    std::int64_t failed, attempts, sibling_failed, sibling_attempts, tests;
    double p;
    CardVerdict verdict;
  };
  const Case cases[] = {
      {"all three sick thresholds", 5, 100, 1, 100, 1, 0.0009, CardVerdict::Sick},
      {"four failures are not enough for sick", 4, 100, 0, 100, 2, 0.0001, CardVerdict::Suspect},
      {"a rate under five times its siblings'", 10, 100, 3, 100, 3, 0.0001, CardVerdict::Suspect},
      {"p at the sick threshold", 10, 100, 0, 100, 3, 0.001, CardVerdict::Suspect},
      {"siblings that never failed", 5, 10, 0, 30, 1, 0.0001, CardVerdict::Sick},
      {"suspect needs failures in two tests", 4, 100, 0, 100, 1, 0.01, CardVerdict::Healthy},
      {"suspect needs three failures", 2, 100, 0, 100, 2, 0.01, CardVerdict::Healthy},
      {"suspect needs twice its siblings' rate", 6, 100, 4, 100, 3, 0.01, CardVerdict::Healthy},
      {"suspect needs p under 0.05", 6, 100, 0, 100, 3, 0.05, CardVerdict::Healthy},
      {"no attempts", 0, 0, 0, 0, 0, 1, CardVerdict::Healthy},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(card_verdict(c.failed, c.attempts, c.sibling_failed, c.sibling_attempts, c.tests, c.p), c.verdict)
        << c.why;
  }
}

Cell cell(std::string host, std::string card, std::string build, std::string test, std::int64_t attempts,
          std::int64_t failed, std::int64_t moved = 0, std::string night = "2025-01-01") {
  const std::int64_t passed = attempts - failed;
  return {.card = {std::move(host), std::move(card)},
          .build = std::move(build),
          .test = std::move(test),
          .attempts = attempts,
          .failed = failed,
          .moved = moved,
          .passed = passed,
          .runner_ns = passed * 10'000'000,
          .first_night = std::move(night)};
}

const CardAnswer& find(const std::vector<CardAnswer>& cards, const std::string& host, const std::string& card) {
  for (const CardAnswer& c : cards) {
    if (c.card.host == host && c.card.card == card) return c;
  }
  throw std::runtime_error("no card " + host + " " + card);
}

const TestAnswer& find(const std::vector<TestAnswer>& tests, const std::string& test) {
  for (const TestAnswer& t : tests) {
    if (t.test == test) return t;
  }
  throw std::runtime_error("no test " + test);
}

// Two hosts of three cards, two tests, two builds: h1's card 2 fails most of
// what it runs and passes it elsewhere; build b2's test "beta" fails on every
// card of both hosts (a broken build); "alpha" fails now and then on h2's
// card 0 and h1's card 1.
std::vector<Cell> small_lab() {
  std::vector<Cell> cells;
  for (const char* host : {"h1", "h2"}) {
    for (const char* card : {"0", "1", "2"}) {
      const bool sick = std::string(host) == "h1" && std::string(card) == "2";
      cells.push_back(cell(host, card, "b1", "alpha", 20, sick ? 12 : 0, sick ? 12 : 0));
      cells.push_back(cell(host, card, "b1", "beta", 20, sick ? 9 : 0, sick ? 9 : 0));
      cells.push_back(cell(host, card, "b2", "beta", 4, 4, 0, "2025-01-08"));
    }
  }
  cells[0].failed = 1;                                   // h1 card 0, alpha
  cells[3 * 3 + 0].failed = cells[3 * 3 + 0].moved = 1;  // h2 card 0, alpha
  return cells;
}

TEST(LabRules, ABrokenBuildMakesNoCardSickAndASickCardIsNamed) {
  const std::vector<Cell> cells = small_lab();
  const auto broken = broken_builds(cells);
  ASSERT_EQ(broken.size(), 1U);
  EXPECT_EQ(broken[0].test, "beta");
  EXPECT_EQ(broken[0].build, "b2");
  EXPECT_EQ(broken[0].cards, 6);
  EXPECT_EQ(broken[0].first_night, "2025-01-08");

  const auto cards = card_answers(cells, {});
  ASSERT_EQ(cards.size(), 6U);
  const CardAnswer& sick = find(cards, "h1", "2");
  EXPECT_EQ(sick.verdict, CardVerdict::Sick);
  EXPECT_EQ(sick.attempts, 44);
  EXPECT_EQ(sick.failed, 25);  // the broken build's 4 included
  EXPECT_EQ(sick.moved, 21);
  EXPECT_EQ(sick.compared_attempts, 40);  // the broken build left out
  EXPECT_EQ(sick.compared_failed, 21);
  EXPECT_EQ(sick.sibling_attempts, 80);
  EXPECT_EQ(sick.sibling_failed, 1);
  EXPECT_FALSE(sick.lab_siblings);
  EXPECT_LT(sick.p, 1e-9);
  for (const CardAnswer& c : cards) {
    if (&c != &sick) {
      EXPECT_EQ(c.verdict, CardVerdict::Healthy) << c.card.host << " " << c.card.card;
    }
  }
  EXPECT_NE(sick.evidence().find("21 of them then passed on another card"), std::string::npos) << sick.evidence();
}

TEST(LabRules, AHostWithOneCardIsComparedWithTheLab) {
  std::vector<Cell> cells = {cell("solo", "0", "b1", "alpha", 30, 10, 0), cell("solo", "0", "b1", "beta", 30, 0)};
  for (const char* host : {"h1", "h2"}) {
    for (const char* card : {"0", "1"}) {
      cells.push_back(cell(host, card, "b1", "alpha", 30, 0));
      cells.push_back(cell(host, card, "b1", "beta", 30, 0));
    }
  }
  const auto cards = card_answers(cells, {});
  const CardAnswer& solo = find(cards, "solo", "0");
  EXPECT_TRUE(solo.lab_siblings);
  EXPECT_EQ(solo.sibling_attempts, 240);
  EXPECT_EQ(solo.verdict, CardVerdict::Sick);
  EXPECT_FALSE(find(cards, "h1", "0").lab_siblings);
}

TEST(LabRules, TestsAreFlakyEverywhereOnlyOnOneCardBrokenOrStable) {
  std::vector<Cell> cells = small_lab();
  // "gamma" fails only on h2's card 1, three times.
  for (const char* host : {"h1", "h2"}) {
    for (const char* card : {"0", "1", "2"}) {
      const bool one = std::string(host) == "h2" && std::string(card) == "1";
      cells.push_back(cell(host, card, "b1", "gamma", 20, one ? 3 : 0));
      cells.push_back(cell(host, card, "b1", "delta", 20, 0));
    }
  }
  const auto cards = card_answers(cells, {});
  const auto tests = test_answers(cells, cards);
  ASSERT_EQ(tests.size(), 4U);
  const TestAnswer& alpha = find(tests, "alpha");
  EXPECT_EQ(alpha.verdict, TestVerdict::Flaky);
  EXPECT_EQ(alpha.unexplained, 2);  // the sick card's 12 explained
  EXPECT_EQ(alpha.failing_cards, 2);
  EXPECT_FALSE(alpha.only_on);
  const TestAnswer& beta = find(tests, "beta");
  EXPECT_EQ(beta.verdict, TestVerdict::Broken);
  ASSERT_EQ(beta.broken.size(), 1U);
  EXPECT_EQ(beta.broken[0].build, "b2");
  const TestAnswer& gamma = find(tests, "gamma");
  EXPECT_EQ(gamma.verdict, TestVerdict::Flaky);
  ASSERT_TRUE(gamma.only_on);
  EXPECT_EQ(*gamma.only_on, (CardId{"h2", "1"}));
  EXPECT_EQ(find(tests, "delta").verdict, TestVerdict::Stable);
}

// Runs of host h, cards 0..3, one test and build: each run gives each card
// one passed attempt of `base` ns (a little noise), card 3 `slow[i]` times
// as long in run i.
std::vector<Timing> timings(Timings& kept, const std::vector<double>& slow) {
  std::vector<Timing> out;
  for (std::size_t run = 0; run < slow.size(); ++run) {
    const std::string night = "2025-01-" + std::string(run < 9 ? "0" : "") + std::to_string(run + 1);
    for (int card = 0; card < 4; ++card) {
      const double base =
          10'000'000 + static_cast<double>((run * 7 + static_cast<std::size_t>(card) * 3) % 5) * 100'000;
      const double value = card == 3 ? base * slow[run] : base;
      out.push_back({.host = "h",
                     .card = kept.keep(std::to_string(card)),
                     .build = "b",
                     .test = "t",
                     .night = kept.keep(night),
                     .run = static_cast<std::int64_t>(run + 1),
                     .start_ms = static_cast<std::int64_t>(run) * 86'400'000,
                     .value = static_cast<std::int64_t>(value)});
    }
  }
  return out;
}

TEST(LabRules, ACardIsSlowAfterThreeSlowRunsInARow) {
  struct Case {
    const char* why;
    std::vector<double> slow;
    bool named;
    std::string first_night;
  };
  const Case cases[] = {
      {"three in a row from the fourth run", {1, 1, 1, 2, 2.2, 2, 2, 1}, true, "2025-01-04"},
      {"two in a row, twice", {1, 2, 2, 1, 2, 2, 1, 1}, false, ""},
      {"beyond mean + 4 sd but under the 1.5 floor", {1, 1.4, 1.4, 1.4, 1.4, 1.4, 1, 1}, false, ""},
      {"never", {1, 1, 1, 1, 1, 1, 1, 1}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Timings kept;
    const auto answers = slow_answers(timings(kept, c.slow), "runner time", kSlowTimeFloor);
    ASSERT_EQ(answers.size(), 4U);
    for (const SlowAnswer& a : answers) {
      const bool slow_card = a.card.card == "3";
      EXPECT_EQ(a.named, slow_card && c.named) << a.card.card;
      ASSERT_EQ(a.runs.size(), c.slow.size());
      if (slow_card && c.named) {
        EXPECT_EQ(a.first_night, c.first_night);
        EXPECT_NEAR(a.ratio, (2 + 2.2 + 2 + 2 + 1) / 5, 0.08);  // from the first slow run in a row on
      }
    }
  }
}

}  // namespace
}  // namespace vrk::lab
