// The lab's answers from its store: which cards are sick, which tests flaky
// or broken, which cards slow, which to take out of service. The figures
// come from a few plain queries over a window of nights (answer_queries.cpp
// runs them); the rules, with their numbers, are the pure functions here,
// so that tests give them small tables of cases. README.md ("What the lab
// says each morning") states the same rules. Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vrk::lab {

// A card of a host, as the store names it.
struct CardId {
  std::string host{};
  std::string card{};
  auto operator<=>(const CardId&) const = default;
};

// What one card did for one test of one build (one row of the cells query).
struct Cell {
  CardId card{};
  std::string build{};
  std::string test{};
  std::int64_t attempts = 0;
  std::int64_t failed = 0;
  std::int64_t moved = 0;      // failed here, then passed on another card in the same run
  std::int64_t passed = 0;     // passed attempts, those runner_ns sums
  std::int64_t runner_ns = 0;  // of the passed attempts
  std::string first_night{};   // of the cell's attempts
};

// How many runs of the window listed a card, and where in their card list.
struct CardRuns {
  CardId card{};
  std::int64_t runs = 0;
  std::int64_t position = 0;  // the card's first place in a run's card list
};

// The sick-card rule's numbers.
inline constexpr std::int64_t kSickMinFailed = 5;  // at least this many failed attempts
inline constexpr double kSickRateRatio = 5.0;      // failure rate at least this times its siblings'
inline constexpr double kSickP = 0.001;            // one-sided Fisher exact test below this
inline constexpr std::int64_t kSuspectMinFailed = 3;
inline constexpr double kSuspectRateRatio = 2.0;
inline constexpr double kSuspectP = 0.05;
inline constexpr std::int64_t kSuspectMinTests = 2;  // its failures in at least this many tests

enum class CardVerdict : std::uint8_t { Healthy, Suspect, Sick };
const char* name(CardVerdict verdict);

struct CardAnswer {
  CardId card{};
  std::int64_t runs = 0;
  std::int64_t attempts = 0;
  std::int64_t failed = 0;
  std::int64_t moved = 0;
  std::int64_t failing_tests = 0;  // tests with a failure counted as evidence
  // The evidence: the card's attempts and failures on the tests and builds
  // that its siblings ran too (broken builds left out), and the siblings'.
  std::int64_t compared_attempts = 0, compared_failed = 0;
  std::int64_t sibling_attempts = 0, sibling_failed = 0;
  bool lab_siblings = false;           // the host had no other card on those tests: the lab's cards
  double p = 1;                        // one-sided Fisher exact test
  std::optional<double> time_ratio{};  // median over cells of its mean runner time / its siblings'
  CardVerdict verdict = CardVerdict::Healthy;

  double rate() const { return attempts > 0 ? static_cast<double>(failed) / static_cast<double>(attempts) : 0; }
  // One line saying why, for out-of-service and the page.
  std::string evidence() const;
};

// P(X >= a) for X hypergeometric: a 2x2 table [[a, b], [c, d]] with its
// margins fixed, the first row's failures at least a. Exact, in logs.
double fisher_greater(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d);

// The verdict of a card from its comparison with its siblings.
CardVerdict card_verdict(std::int64_t failed, std::int64_t attempts, std::int64_t sibling_failed,
                         std::int64_t sibling_attempts, std::int64_t failing_tests, double p);

// A (build, test) that failed every attempt, on at least two cards: a
// broken build, which is no card's fault.
struct BrokenBuild {
  std::string test{};
  std::string build{};
  std::string first_night{};
  std::int64_t attempts = 0;
  std::int64_t cards = 0;
};
std::vector<BrokenBuild> broken_builds(const std::vector<Cell>& cells);

// Every card of `runs` (and of `cells`), with its figures and verdict.
std::vector<CardAnswer> card_answers(const std::vector<Cell>& cells, const std::vector<CardRuns>& runs);

// Flaky needs this many unexplained failures on one card alone to say
// "only on card X" rather than "everywhere".
inline constexpr std::int64_t kFlakyOneCardMin = 3;

enum class TestVerdict : std::uint8_t { Stable, Flaky, Broken };
const char* name(TestVerdict verdict);

struct TestAnswer {
  std::string test{};
  std::int64_t attempts = 0;
  std::int64_t failed = 0;
  // Failures neither on a sick or suspect card nor in a broken build.
  std::int64_t unexplained = 0;
  std::int64_t failing_cards = 0;     // cards with an unexplained failure
  std::optional<CardId> only_on{};    // flaky only on this card
  std::vector<BrokenBuild> broken{};  // its broken builds, first seen first
  TestVerdict verdict = TestVerdict::Stable;
};

std::vector<TestAnswer> test_answers(const std::vector<Cell>& cells, const std::vector<CardAnswer>& cards);

// One passed attempt of a card, for the slow rule (one row of the timing
// query), or one GEMM span. The texts are views: of the Timings that holds
// the row, or of whatever outlives the call they are given to.
struct Timing {
  std::string_view host, card, build, test, night;
  std::int64_t run = 0;  // the store's id of the run
  std::int64_t start_ms = 0;
  std::int64_t value = 0;  // runner ns, or span cycles
};

// Timing rows and the texts they view, each distinct text kept once.
class Timings {
 public:
  std::vector<Timing> rows;
  // A lasting view of `text`'s bytes, the same one for the same bytes;
  // `column` (below kColumns) says which of a row's texts it is.
  static constexpr std::size_t kColumns = 8;
  std::string_view keep(std::string_view text, std::size_t column = 0);

 private:
  std::string_view find_or_add(std::string_view text);

  std::deque<std::string> texts_;
  std::unordered_map<std::string_view, std::string_view> kept_;
  std::array<std::string_view, kColumns> recent_{};
};

// The slow rule's numbers: a run of a card is slow when its time is beyond
// its siblings' mean plus this many standard deviations, and at least the
// floor times their median; a card is slow after this many slow runs in a row.
inline constexpr double kSlowSd = 4.0;
inline constexpr double kSlowTimeFloor = 1.5;
// Cycle counts vary by a fraction of a percent, so a smaller floor.
inline constexpr double kSlowSpanFloor = 1.2;
inline constexpr int kSlowRunsInARow = 3;

// A card's figure in one run against its siblings'.
struct RunFigure {
  std::int64_t run = 0;
  std::string night{};
  double value = 0;  // summed over the run's tests
  double mean = 0;   // the siblings' mean, summed alike
  double limit = 0;  // the rule's threshold
  bool slow = false;
};

struct SlowAnswer {
  CardId card{};
  std::string what{};  // "runner time" or "GEMM span"
  std::vector<RunFigure> runs{};
  bool named = false;  // slow on kSlowRunsInARow runs in a row
  std::string first_night{};
  double ratio = 1;  // its figure / its siblings' mean, from its first slow run in a row on
  std::int64_t slow_runs = 0;
};

// Per card, its runs judged by the rule; `floor` is kSlowTimeFloor or
// kSlowSpanFloor. Siblings are the other cards of its host on the same
// test and build; a test and build that no sibling ran twice is left out.
std::vector<SlowAnswer> slow_answers(const std::vector<Timing>& timings, const std::string& what, double floor);

}  // namespace vrk::lab
