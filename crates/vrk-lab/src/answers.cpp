// The rules of the lab's answers; see vrk/lab/answers.h. Each compares a
// card with its siblings on the same tests and builds: what every card of a
// build does (a broken build, a test that is slow anyway) says nothing about
// one card.
#include "vrk/lab/answers.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

namespace vrk::lab {
namespace {

// Sums over the cells of one key. Adding every card once and then subtracting one card's cell
// gives its siblings' figures without another pass over the cells.
struct Totals {
  std::int64_t attempts = 0, failed = 0, passed = 0, runner_ns = 0;
  void add(const Cell& cell) {
    attempts += cell.attempts;
    failed += cell.failed;
    passed += cell.passed;
    runner_ns += cell.runner_ns;
  }
  // The cell must have been added before, or the counts go negative. With 30 attempts and 3
  // failures in total, a card with 10 and 2 leaves its siblings 20 and 1.
  Totals minus(const Cell& cell) const {
    return {attempts - cell.attempts, failed - cell.failed, passed - cell.passed, runner_ns - cell.runner_ns};
  }
};

// The separator keeps the parts apart: without it ("ab", "c") and ("a", "bc") would make the same
// key. A two-part key ends in a separator with nothing behind it.
std::string key(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size() + 2);
  out.append(a).push_back('\x1f');
  out.append(b).push_back('\x1f');
  out.append(c);
  return out;
}

// Natural log of n over k, using lgamma(n + 1) = ln n!. Logs keep large counts from overflowing a
// double. Needs 0 <= k <= n; for n = 4 and k = 2 it gives ln 6.
double log_choose(std::int64_t n, std::int64_t k) {
  return std::lgamma(static_cast<double>(n) + 1) - std::lgamma(static_cast<double>(k) + 1) -
         std::lgamma(static_cast<double>(n - k) + 1);
}

std::string percent(double rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%%", rate * 100);
  return text;
}

// Needs at least one value and reorders the caller's vector. nth_element puts the upper middle in
// place with nothing larger before it, so for an even count the lower middle is the maximum of the
// front part: {4, 1, 3, 2} gives 3 and 2, hence 2.5.
double median_of(std::vector<double>& values) {
  const std::size_t middle = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle), values.end());
  const double upper = values[middle];
  if (values.size() % 2 == 1) return upper;
  return (upper + *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle))) / 2;
}

}  // namespace

const char* name(CardVerdict verdict) {
  switch (verdict) {
    case CardVerdict::Healthy: return "healthy";
    case CardVerdict::Suspect: return "suspect";
    case CardVerdict::Sick: return "sick";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new verdict lacks a name.
  return "healthy";
}

const char* name(TestVerdict verdict) {
  switch (verdict) {
    case TestVerdict::Stable: return "stable";
    case TestVerdict::Flaky: return "flaky";
    case TestVerdict::Broken: return "broken";
  }
  return "stable";
}

// One-sided Fisher exact test: the chance of at least `a` failures on the card if failures fell
// evenly over all attempts. a and b are the card's failures and passes, c and d its siblings'. For
// 2, 0, 0, 2 only x = 2 remains: 1 * 1 / 6, about 0.17.
double fisher_greater(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d) {
  // With no failures the tail covers every possible table and its probability is 1.
  if (a <= 0) return 1;
  const std::int64_t row = a + b;
  const std::int64_t column = a + c;
  const std::int64_t total = a + b + c + d;
  const double whole = log_choose(total, column);
  double p = 0;
  // x starts at a, so column - x never exceeds c, and it stops where the row or column is used up.
  // That keeps both log_choose calls within their range.
  for (std::int64_t x = a, last = std::min(row, column); x <= last; ++x) {
    p += std::exp(log_choose(row, x) + log_choose(total - row, column - x) - whole);
  }
  // Rounding in the sum of exponentials can end slightly above 1.
  return std::min(p, 1.0);
}

// Three conditions must hold together: enough failures, a rate well above the siblings', and a
// small p. Sick is tried first, so a card that meets both sets of limits gets the graver verdict.
CardVerdict card_verdict(std::int64_t failed, std::int64_t attempts, std::int64_t sibling_failed,
                         std::int64_t sibling_attempts, std::int64_t failing_tests, double p) {
  if (attempts <= 0) return CardVerdict::Healthy;
  // rate >= k * sibling rate, in integers: failed * sn >= k * sf * attempts.
  auto ratio_at_least = [&](double k) {
    // Without sibling attempts there is no rate to compare, so this condition does not hold the
    // verdict back; the count and p still can.
    if (sibling_attempts <= 0) return true;
    // Multiplying across avoids dividing by a sibling rate of zero. For k = 3, 4 failures of 20
    // against 2 of 40 give 160 >= 120, which holds. If the siblings never failed, the right side
    // is 0 and any count passes.
    return static_cast<double>(failed) * static_cast<double>(sibling_attempts) >=
           k * static_cast<double>(sibling_failed) * static_cast<double>(attempts);
  };
  if (failed >= kSickMinFailed && ratio_at_least(kSickRateRatio) && p < kSickP) return CardVerdict::Sick;
  // Suspect also asks for failures in several tests, so one bad test alone does not put a card
  // under suspicion. Sick has no such condition.
  if (failed >= kSuspectMinFailed && ratio_at_least(kSuspectRateRatio) && p < kSuspectP &&
      failing_tests >= kSuspectMinTests) {
    return CardVerdict::Suspect;
  }
  return CardVerdict::Healthy;
}

std::string CardAnswer::evidence() const {
  std::string text =
      std::to_string(failed) + " of " + std::to_string(attempts) + " attempts failed (" + percent(rate()) + ")";
  if (moved > 0) text += ", " + std::to_string(moved) + " of them then passed on another card";
  text += "; its " + std::string(lab_siblings ? "lab's other cards" : "host's other cards") + " " +
          std::to_string(sibling_failed) + " of " + std::to_string(sibling_attempts) + " on the same tests and builds";
  char figure[48];
  // Two significant digits keep very small values readable: 0.0000123 prints as 1.2e-05 where a
  // fixed format would show zeros.
  std::snprintf(figure, sizeof figure, "; p = %.2g", p);
  return text + figure;
}

// A build counts as broken for a test when every attempt failed on two or more cards. With a
// single card, a broken build could not be told from a sick card.
std::vector<BrokenBuild> broken_builds(const std::vector<Cell>& cells) {
  struct Seen {
    std::int64_t attempts = 0, failed = 0, cards = 0;
    std::string first_night;
  };
  std::map<std::pair<std::string, std::string>, Seen> by_build;  // (test, build)
  for (const Cell& cell : cells) {
    Seen& seen = by_build[{cell.test, cell.build}];
    seen.attempts += cell.attempts;
    seen.failed += cell.failed;
    ++seen.cards;
    // An empty night marks an entry just created. Later cells can only move it back, as text order
    // is date order.
    if (seen.first_night.empty() || cell.first_night < seen.first_night) seen.first_night = cell.first_night;
  }
  std::vector<BrokenBuild> broken;
  for (const auto& [where, seen] : by_build) {
    // Cards with 3 of 3 and 2 of 2 failed make 5 of 5 on two cards, hence broken; one pass on
    // either would make it 4 of 5 and leave the build to the ordinary comparison.
    if (seen.cards >= 2 && seen.failed == seen.attempts) {
      broken.push_back({where.first, where.second, seen.first_night, seen.attempts, seen.cards});
    }
  }
  std::sort(broken.begin(), broken.end(), [](const BrokenBuild& x, const BrokenBuild& y) {
    return std::tie(x.first_night, x.test, x.build) < std::tie(y.first_night, y.test, y.build);
  });
  return broken;
}

// First adds up the cells by host and by lab, then subtracts each card's own part to get its
// siblings. Counts go through fisher_greater and card_verdict. Each cell must occur once, or a
// card would be counted among its own siblings.
std::vector<CardAnswer> card_answers(const std::vector<Cell>& cells, const std::vector<CardRuns>& runs) {
  std::set<std::pair<std::string, std::string>> broken;  // (test, build)
  for (const BrokenBuild& b : broken_builds(cells)) broken.insert({b.test, b.build});
  auto is_broken = [&](const Cell& cell) { return broken.count({cell.test, cell.build}) > 0; };

  std::unordered_map<std::string, Totals> host_totals;  // (host, build, test)
  std::unordered_map<std::string, Totals> lab_totals;   // (build, test)
  for (const Cell& cell : cells) {
    // Broken builds stay out of the totals, so later loops must test is_broken before looking a
    // cell up here.
    if (is_broken(cell)) continue;
    host_totals[key(cell.card.host, cell.build, cell.test)].add(cell);
    lab_totals[key(cell.build, cell.test)].add(cell);
  }

  std::map<CardId, CardAnswer> answers;
  // Starting from the runs keeps cards without a passed or failed attempt in the answer, with zero
  // counts and their default verdict.
  for (const CardRuns& r : runs) {
    CardAnswer& answer = answers[r.card];
    answer.card = r.card;
    answer.runs = r.runs;
  }
  // The pointers refer into `cells`, which must not change while this map is in use.
  std::map<CardId, std::vector<const Cell*>> of_card;
  for (const Cell& cell : cells) of_card[cell.card].push_back(&cell);

  for (auto& [card, own] : of_card) {
    CardAnswer& answer = answers[card];
    answer.card = card;
    // The host's other cards when they ran any of the same tests and builds,
    // else the lab's other cards.
    bool host_has_siblings = false;
    for (const Cell* cell : own) {
      // A host total above the card's own attempts means another card ran the same build and test
      // there. One such cell settles the choice of siblings for all of this card's cells.
      if (!is_broken(*cell) && host_totals[key(card.host, cell->build, cell->test)].attempts > cell->attempts) {
        host_has_siblings = true;
      }
    }
    answer.lab_siblings = !host_has_siblings;
    std::set<std::string> failing;
    std::vector<double> ratios;
    for (const Cell* cell : own) {
      // The plain counts include broken builds and cells without siblings; the compared counts
      // below leave both out, and the verdict rests on those.
      answer.attempts += cell->attempts;
      answer.failed += cell->failed;
      answer.moved += cell->moved;
      if (is_broken(*cell)) continue;
      const Totals siblings = (host_has_siblings ? host_totals[key(card.host, cell->build, cell->test)]
                                                 : lab_totals[key(cell->build, cell->test)])
                                  .minus(*cell);
      // When host siblings were chosen, a test that no other card of the host ran is skipped here;
      // it does not fall back to the lab.
      if (siblings.attempts <= 0) continue;
      answer.compared_attempts += cell->attempts;
      answer.compared_failed += cell->failed;
      answer.sibling_attempts += siblings.attempts;
      answer.sibling_failed += siblings.failed;
      if (cell->failed > 0) failing.insert(cell->test);
      // Compares mean time per pass, since cards differ in how often they ran a test: 600 ns over
      // 3 passes against 800 ns over 8 is 200 to 100, a ratio of 2. The checks keep both divisors
      // above zero.
      if (cell->passed > 0 && siblings.passed > 0 && siblings.runner_ns > 0) {
        ratios.push_back((static_cast<double>(cell->runner_ns) / static_cast<double>(cell->passed)) /
                         (static_cast<double>(siblings.runner_ns) / static_cast<double>(siblings.passed)));
      }
    }
    answer.failing_tests = static_cast<std::int64_t>(failing.size());
    answer.p = fisher_greater(answer.compared_failed, answer.compared_attempts - answer.compared_failed,
                              answer.sibling_failed, answer.sibling_attempts - answer.sibling_failed);
    // The median keeps one odd test from setting the card's figure. With no comparable passes,
    // time_ratio keeps its default.
    if (!ratios.empty()) answer.time_ratio = median_of(ratios);
    answer.verdict = card_verdict(answer.compared_failed, answer.compared_attempts, answer.sibling_failed,
                                  answer.sibling_attempts, answer.failing_tests, answer.p);
  }
  std::vector<CardAnswer> out;
  out.reserve(answers.size());
  for (auto& [card, answer] : answers) out.push_back(std::move(answer));
  return out;
}

// Needs the result of card_answers for the same cells: failures on a card already held to be sick
// or suspect are not charged to the test.
std::vector<TestAnswer> test_answers(const std::vector<Cell>& cells, const std::vector<CardAnswer>& cards) {
  std::set<CardId> unwell;
  for (const CardAnswer& card : cards) {
    if (card.verdict != CardVerdict::Healthy) unwell.insert(card.card);
  }
  std::map<std::string, TestAnswer> answers;
  // Must come before the loop over the cells, which looks in answer.broken to decide whether a
  // failure is explained.
  for (const BrokenBuild& b : broken_builds(cells)) answers[b.test].broken.push_back(b);
  std::map<std::string, std::set<CardId>> failing;
  for (const Cell& cell : cells) {
    TestAnswer& answer = answers[cell.test];
    answer.test = cell.test;
    answer.attempts += cell.attempts;
    answer.failed += cell.failed;
    const bool broken = std::any_of(answer.broken.begin(), answer.broken.end(),
                                    [&](const BrokenBuild& b) { return b.build == cell.build; });
    // Explained failures still count in `failed` above; they are kept out only of `unexplained`
    // and the list of failing cards.
    if (broken || unwell.count(cell.card) > 0 || cell.failed == 0) continue;
    answer.unexplained += cell.failed;
    failing[cell.test].insert(cell.card);
  }
  std::vector<TestAnswer> out;
  out.reserve(answers.size());
  for (auto& [test, answer] : answers) {
    const std::set<CardId>& cards_failing = failing[test];
    answer.failing_cards = static_cast<std::int64_t>(cards_failing.size());
    // Broken takes precedence over flaky, even when other builds of the test have unexplained
    // failures.
    if (!answer.broken.empty()) {
      answer.verdict = TestVerdict::Broken;
    } else if (answer.unexplained > 0) {
      answer.verdict = TestVerdict::Flaky;
      // Names a card only when all the unexplained failures fell on it and there are enough of
      // them for that to mean something.
      if (cards_failing.size() == 1 && answer.unexplained >= kFlakyOneCardMin) answer.only_on = *cards_failing.begin();
    }
    out.push_back(std::move(answer));
  }
  return out;
}

std::string_view Timings::keep(std::string_view text, std::size_t column) {
  // Rows come run by run: a column's text is often the one of the row before.
  std::string_view& recent = recent_.at(column);
  // A null pointer marks a slot not used yet, which an empty text would otherwise equal.
  if (recent.data() != nullptr && recent == text) return recent;
  recent = find_or_add(text);
  return recent;
}

std::string_view Timings::find_or_add(std::string_view text) {
  if (const auto found = kept_.find(text); found != kept_.end()) return found->second;
  // Both the key and the value must view the stored copy, since the caller's text may not outlast
  // its row. The stored texts must therefore stay put as more are added.
  const std::string_view kept = texts_.emplace_back(text);
  kept_.emplace(kept, kept);
  return kept;
}

namespace {

// Small numbers for the distinct keys of the timing rows, so that the rule
// works on vectors rather than maps of texts.
template <int N>
class Numbering {
 public:
  using Key = std::array<std::string_view, N>;
  // Numbers run from 0 without gaps in order of first appearance, so they can index vectors
  // directly. The keys are views: the texts behind them must outlive the Numbering.
  int of(const Key& key) {
    // Rows come run by run: the key is often the last one asked for.
    if (last_ >= 0 && keys_[static_cast<std::size_t>(last_)] == key) return last_;
    // The candidate number is the current size, which is used only if the key is new; keys_ must
    // then grow by one to keep number and place the same.
    const auto [at, added] = numbers_.try_emplace(key, static_cast<int>(keys_.size()));
    if (added) keys_.push_back(key);
    last_ = at->second;
    return last_;
  }
  const Key& key(int number) const { return keys_[static_cast<std::size_t>(number)]; }
  std::size_t size() const { return keys_.size(); }

 private:
  struct Hash {
    std::size_t operator()(const Key& key) const {
      std::size_t h = 0;
      for (const std::string_view part : key) h = h * 1'000'003 ^ std::hash<std::string_view>()(part);
      return h;
    }
  };
  std::unordered_map<Key, int, Hash> numbers_;
  std::vector<Key> keys_;
  int last_ = -1;
};

}  // namespace

// Works in three steps: siblings' figures per host, build and test; their sums per card and run;
// then a limit for each run and a search for slow runs in a row. Summing by run matters because
// runs may hold different tests, so each gets its own expected value.
std::vector<SlowAnswer> slow_answers(const std::vector<Timing>& timings, const std::string& what, double floor) {
  Numbering<2> cards;   // (host, card)
  Numbering<3> groups;  // (host, build, test)
  struct Row {
    int card, group;
  };
  std::vector<Row> rows;
  rows.reserve(timings.size());
  // rows[i] belongs to timings[i]; later loops depend on this shared index.
  for (const Timing& t : timings) rows.push_back({cards.of({t.host, t.card}), groups.of({t.host, t.build, t.test})});

  // Each group's values with their cards, sorted by value.
  std::vector<std::vector<std::pair<double, int>>> members(groups.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    members[static_cast<std::size_t>(rows[i].group)].emplace_back(static_cast<double>(timings[i].value), rows[i].card);
  }
  // The siblings' figures for each card of each group: the group's sums
  // less the card's, and the median of the others' sorted values.
  struct Siblings {
    int card;
    double mean, variance, median;
  };
  std::vector<std::vector<Siblings>> siblings(groups.size());
  std::vector<double> others;
  for (std::size_t g = 0; g < members.size(); ++g) {
    auto& values = members[g];
    // Sorting once per group is enough: leaving out one card's values keeps the rest in order, so
    // the median can be read by index.
    std::sort(values.begin(), values.end());
    std::vector<int> in_group;
    for (const auto& [value, card] : values) {
      if (std::find(in_group.begin(), in_group.end(), card) == in_group.end()) in_group.push_back(card);
    }
    for (const int card : in_group) {
      others.clear();
      double sum = 0;
      for (const auto& [value, owner] : values) {
        if (owner == card) continue;
        others.push_back(value);
        sum += value;
      }
      // The sample variance divides by one less than the count, so it needs two values. A card
      // without them gets no entry, and its rows in this group are skipped below.
      if (others.size() < 2) continue;
      const double mean = sum / static_cast<double>(others.size());
      double squares = 0;
      for (const double v : others) squares += (v - mean) * (v - mean);
      const std::size_t middle = others.size() / 2;
      const double median = others.size() % 2 == 1 ? others[middle] : (others[middle - 1] + others[middle]) / 2;
      // For others {10, 12, 20} the mean is 14, the squares add up to 56, the variance is 28 and
      // the median 12.
      siblings[g].push_back({card, mean, squares / static_cast<double>(others.size() - 1), median});
    }
  }
  // Each card's runs, summed over the tests its siblings ran too.
  struct Sums {
    std::int64_t start_ms = 0, run = 0;
    std::string_view night;
    double value = 0, mean = 0, variance = 0, median = 0;
  };
  std::vector<std::vector<Sums>> runs(cards.size());
  std::unordered_map<std::uint64_t, std::size_t> run_at;  // (run, card) -> its place in runs[card]
  const auto card_count = static_cast<std::uint64_t>(cards.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& candidates = siblings[static_cast<std::size_t>(rows[i].group)];
    const auto found =
        std::find_if(candidates.begin(), candidates.end(), [&](const Siblings& s) { return s.card == rows[i].card; });
    if (found == candidates.end()) continue;
    const Timing& t = timings[i];
    auto& own = runs[static_cast<std::size_t>(rows[i].card)];
    // The card number is below card_count, so run and card make a unique key: with 4 cards, run 7
    // and card 2 give 30. own.size() is the place the push_back below will fill.
    const auto [at, added] = run_at.try_emplace(
        static_cast<std::uint64_t>(t.run) * card_count + static_cast<std::uint64_t>(rows[i].card), own.size());
    if (added) own.push_back({.start_ms = t.start_ms, .run = t.run, .night = t.night});
    Sums& sums = own[at->second];
    sums.value += static_cast<double>(t.value);
    sums.mean += found->mean;
    // Variances add up where standard deviations do not; the root is taken once the run is
    // complete. This treats the tests of a run as independent.
    sums.variance += found->variance;
    sums.median += found->median;
  }
  std::vector<SlowAnswer> out;
  for (std::size_t c = 0; c < runs.size(); ++c) {
    auto& card_runs = runs[c];
    if (card_runs.empty()) continue;
    // Slow runs in a row only make sense in time order. The sort makes the places in run_at stale,
    // and they are not used after it.
    std::sort(card_runs.begin(), card_runs.end(),
              [](const Sums& x, const Sums& y) { return std::tie(x.start_ms, x.run) < std::tie(y.start_ms, y.run); });
    const auto& [host, card] = cards.key(static_cast<int>(c));
    SlowAnswer answer{.card = {std::string(host), std::string(card)}, .what = what};
    int streak = 0;
    std::size_t named_from = 0;
    for (const Sums& sums : card_runs) {
      RunFigure figure{.run = sums.run, .night = std::string(sums.night), .value = sums.value, .mean = sums.mean};
      // The larger bound wins. When siblings hardly vary, the deviation is near zero and the floor
      // takes over: at a floor of 1.2 and a median sum of 100, a run must exceed 120.
      figure.limit = std::max(sums.mean + kSlowSd * std::sqrt(sums.variance), floor * sums.median);
      figure.slow = sums.value > figure.limit;
      answer.slow_runs += figure.slow ? 1 : 0;
      streak = figure.slow ? streak + 1 : 0;
      // Only the first full streak names the card, and a later normal run does not take that back.
      // This run is not in answer.runs yet, hence the + 1: with a streak of 3 ending at index 4, 4
      // + 1 - 3 gives 2.
      if (!answer.named && streak == kSlowRunsInARow) {
        answer.named = true;
        named_from = answer.runs.size() + 1 - kSlowRunsInARow;
      }
      answer.runs.push_back(std::move(figure));
    }
    double value = 0, mean = 0;
    // For a named card the ratio covers everything from the first run of its streak on, otherwise
    // all runs, as named_from is then 0. Dividing sums gives longer runs more weight.
    for (std::size_t i = named_from; i < answer.runs.size(); ++i) {
      value += answer.runs[i].value;
      mean += answer.runs[i].mean;
    }
    if (mean > 0) answer.ratio = value / mean;
    if (answer.named) answer.first_night = answer.runs[named_from].night;
    out.push_back(std::move(answer));
  }
  std::sort(out.begin(), out.end(), [](const SlowAnswer& x, const SlowAnswer& y) { return x.card < y.card; });
  return out;
}

}  // namespace vrk::lab
