// The comparison: every figure of two profiles with new/old, and the tiles
// only one of them has, as a table and as JSON, and the regression check.
#include <gtest/gtest.h>

#include <functional>

#include "profile_checks.h"
#include "vrk/profile.h"

namespace vrk::profile {
namespace {

using package::ProfileReport;
using package::ProfileStepKind;
using package::testing::sample;
using testing::parse_json;

// Pins the two cases with no plain quotient: 0 to 0 counts as unchanged and reads 1.000, while
// growth from 0 has no finite ratio and reads as a dash. A fall to 0 is still an ordinary ratio,
// 0.000.
TEST(Compare, RatioText) {
  const struct {
    std::uint64_t old_value, new_value;
    // Three decimals are part of the expected text, so 1/3 must come out as 0.333 and 6/4 as
    // 1.500, trailing zeros included.
    const char* text;
  } cases[] = {{0, 0, "1.000"}, {0, 5, "-"}, {4, 6, "1.500"}, {3, 0, "0.000"}, {3, 1, "0.333"}};
  for (const auto& c : cases) EXPECT_EQ(ratio_text(c.old_value, c.new_value), c.text);
}

TEST(Compare, AProfileWithItselfIsRatioOneEverywhere) {
  // The last two arguments of sample are the start and end cycle, not a start and a length. So "b"
  // runs from 10 back to 5 and adds to the end-before-start count instead of to busy cycles, while
  // "a" is busy for 10 cycles and "c" for 27.
  const ProfileReport report{
      2'000'000,
      {{0, {sample("a", ProfileStepKind::Exchange, 0, 10), sample("b", ProfileStepKind::Compute, 10, 5)}},
       {64, {sample("c", ProfileStepKind::Compute, 3, 30)}}}};
  const Summary summary = summarize(report, TileNames::k410());
  // The same summary on both sides makes old equal new for each figure, including those that are 0
  // on both sides, such as an idle kind, where the ratio relies on the 0 to 0 rule.
  const Comparison comparison = compare(summary, summary);
  const std::string text = comparison_text(comparison);
  // Reads the ratios back out of the rendered text, so the test covers the formatting as well as
  // the numbers. The header row comes back as an entry too, which is why the loop below skips
  // "figure".
  const auto table = testing::comparison_ratios(text);
  EXPECT_EQ(table.size(), 9u);  // header, 6 figures, 2 operations (b only ends before it starts)
  for (const auto& [figure, ratio] : table) {
    if (figure != "figure") {
      EXPECT_EQ(ratio, "1.000") << figure;
    }
  }
  EXPECT_NE(text.find("tiles only in old: 0\ntiles only in new: 0\n"), std::string::npos);
  testing::require_json_matches_table(comparison_json(comparison), text);

  // A ratio of 1.000 is under even this tight limit, so the check must give neither a count nor a
  // line.
  const GrowthCheck check = check_growth(comparison, 1.01);
  EXPECT_EQ(check.regressions, 0u);
  EXPECT_EQ(check.lines, "");
}

TEST(Compare, SideBySideWithTilesOfOnlyOneProfile) {
  // At 1 MHz one cycle lasts one microsecond, so the cycle and microsecond rows of the expected
  // table show the same numbers and differ only in their decimals.
  const ProfileReport old_report{1'000'000,
                                 {{0, {sample("mul", ProfileStepKind::Compute, 0, 100)}},
                                  {1, {sample("load", ProfileStepKind::Exchange, 0, 40)}}}};
  // Tile 0 is the one tile both profiles have. Exchange work moves from physical tile 1 to tiles 2
  // and 3, so "load" is matched by name across different tiles (40 to 60), and the exchange total
  // becomes 60 + 20 = 80, a ratio of 2.000.
  const ProfileReport new_report{1'000'000,
                                 {{0, {sample("mul", ProfileStepKind::Compute, 0, 50)}},
                                  {2, {sample("load", ProfileStepKind::Exchange, 0, 60)}},
                                  {3, {sample("new<op>", ProfileStepKind::Exchange, 0, 20)}}}};
  const Summary old_summary = summarize(old_report, TileNames::k410());
  const Summary new_summary = summarize(new_report, TileNames::k410());
  const Comparison comparison = compare(old_summary, new_summary);
  const std::string text = comparison_text(comparison);
  // The whole text is compared, so column widths and alignment count as well. Tiles are listed by
  // logical number with the physical one in brackets: physical 1 is tile 90 under the k410 names.
  EXPECT_EQ(text,
            "  figure                               old     new  new/old\n"
            "  span cycles                          100      60    0.600\n"
            "  span us                          100.000  60.000    0.600\n"
            "  samples                                2       3    1.500\n"
            "  exchange busy cycles                  40      80    2.000\n"
            "  compute busy cycles                  100      50    0.500\n"
            "  samples with end before start          0       0    1.000\n"
            "  operation \"mul\" busy cycles          100      50    0.500\n"
            "  operation \"load\" busy cycles          40      60    1.500\n"
            "  operation \"new<op>\" busy cycles        0      20        -\n"
            "tiles only in old: 1: tile 90 (physical 1)\n"
            "tiles only in new: 2: tile 1 (physical 2), tile 91 (physical 3)\n");
  // The object carries the same figures in the same order as the table, on one line with a closing
  // newline. "new<op>" has no old cycles, so its ratio is null where the table has a dash.
  EXPECT_EQ(comparison_json(comparison),
            "{\"span\":{\"cycles\":{\"old\":100,\"new\":60,\"ratio\":0.600},"
            "\"microseconds\":{\"old\":100.000,\"new\":60.000,\"ratio\":0.600}},"
            "\"samples\":{\"old\":2,\"new\":3,\"ratio\":1.500},"
            "\"busy\":{\"exchange\":{\"old\":40,\"new\":80,\"ratio\":2.000},"
            "\"compute\":{\"old\":100,\"new\":50,\"ratio\":0.500}},"
            "\"end_before_start\":{\"old\":0,\"new\":0,\"ratio\":1.000},"
            "\"operations\":[{\"name\":\"mul\",\"busy_cycles\":{\"old\":100,\"new\":50,\"ratio\":0.500}},"
            "{\"name\":\"load\",\"busy_cycles\":{\"old\":40,\"new\":60,\"ratio\":1.500}},"
            "{\"name\":\"new<op>\",\"busy_cycles\":{\"old\":0,\"new\":20,\"ratio\":null}}],"
            "\"tiles_only_in_old\":[{\"logical\":90,\"physical\":1}],"
            "\"tiles_only_in_new\":[{\"logical\":1,\"physical\":2},{\"logical\":91,\"physical\":3}]}\n");
  testing::require_json_matches_table(comparison_json(comparison), text);
}

// Profiles without a clock have no times: the JSON says null where the
// table says "-".
TEST(Compare, NoClockIsNullInJson) {
  const ProfileReport clocked{1'000'000, {{0, {sample("mul", ProfileStepKind::Compute, 0, 100)}}}};
  // A clock of 0 Hz means there is no clock. The cycles are the same as in the clocked profile, so
  // only the figures that need a clock differ.
  const ProfileReport clockless{0, {{0, {sample("mul", ProfileStepKind::Compute, 0, 100)}}}};
  const Summary old_summary = summarize(clocked, TileNames::k410());
  const Summary new_summary = summarize(clockless, TileNames::k410());
  const Comparison comparison = compare(old_summary, new_summary);
  const auto json = parse_json(comparison_json(comparison));
  const auto& us = json["span"]["microseconds"];
  // The number's text is checked rather than its value, so losing the three decimals would fail
  // here.
  EXPECT_EQ(us["old"].text, "100.000");
  EXPECT_EQ(us["new"].type, testing::Json::Type::Null);
  // One missing side is enough to leave the ratio without a value, even though the old side has
  // its 100.000.
  EXPECT_EQ(us["ratio"].type, testing::Json::Type::Null);
  testing::require_json_matches_table(comparison_json(comparison), comparison_text(comparison));
}

// Which figures a limit of 1.05 finds grown, and the line each gets. A
// figure exactly at the limit has not grown by more than it; a ratio that
// rounds to the limit at three decimals is written with more.
TEST(Compare, GrowthCheckNamesEachFigureAboveTheLimit) {
  using Operation = Comparison::Operation;
  // Starts from a default Comparison and fills in just the figures a case is about. The expected
  // lines are exact, so the untouched defaults must not produce lines of their own.
  const auto with = [](const std::function<void(Comparison&)>& fill) {
    Comparison comparison;
    fill(comparison);
    return comparison;
  };
  const struct {
    const char* what;
    Comparison comparison;
    std::size_t regressions;
    std::string lines;
  } cases[] = {
      {"nothing grew", with([](Comparison& c) {
         // Each pair is old, then new. The busy array holds exchange first and compute second, as
         // the "kinds" case shows.
         c.span = {100, 90};
         c.busy = {{{50, 50}, {7, 3}}};
       }),
       0, ""},
      {"span", with([](Comparison& c) {
         // 401234 / 357508 is about 1.1223, written as 1.122.
         c.span = {357508, 401234};
       }),
       1, "regression: span 357508 -> 401234 cycles (1.122 > 1.050)\n"},
      {"exactly the limit", with([](Comparison& c) {
         // 105 / 100 equals the limit of 1.05, so the comparison has to be strictly greater-than.
         c.span = {100, 105};
       }),
       0, ""},
      {"just above the limit", with([](Comparison& c) {
         // The ratio is 1.0501. With three decimals the line would claim 1.050 > 1.050, so a
         // fourth is added to keep the statement true.
         c.span = {10000, 10501};
       }),
       1, "regression: span 10000 -> 10501 cycles (1.0501 > 1.050)\n"},
      {"kinds", with([](Comparison& c) {
         c.busy = {{{1000, 1200}, {1000, 2000}}};
       }),
       2,
       "regression: exchange busy 1000 -> 1200 cycles (1.200 > 1.050)\n"
       "regression: compute busy 1000 -> 2000 cycles (2.000 > 1.050)\n"},
      {"grown from nothing", with([](Comparison& c) {
         // Growth from 0 is above any finite limit and is written as inf here, not as the dash
         // ratio_text gives. Exchange, 0 on both sides, has not grown.
         c.busy = {{{0, 0}, {0, 5}}};
       }),
       1, "regression: compute busy 0 -> 5 cycles (inf > 1.050)\n"},
      {"operations", with([](Comparison& c) {
         // The two flags say whether the old and the new profile have the operation. "mul" doubles
         // and counts; "load" at 41/40 = 1.025 stays under the limit; "gone" gets no line.
         // "gather" is only in the new profile, so it is announced but not counted, with the
         // newline in its name escaped.
         c.operations = {Operation{"mul", true, true, {10, 20}}, Operation{"gather\n", false, true, {0, 30}},
                         Operation{"load", true, true, {40, 41}}, Operation{"gone", true, false, {99, 0}}};
       }),
       1,
       "regression: operation \"mul\" busy 10 -> 20 cycles (2.000 > 1.050)\n"
       "new operation: \"gather\\n\" 30 busy cycles, only in the new profile\n"},
  };
  for (const auto& c : cases) {
    const GrowthCheck check = check_growth(c.comparison, 1.05);
    EXPECT_EQ(check.regressions, c.regressions) << c.what;
    EXPECT_EQ(check.lines, c.lines) << c.what;
  }
  // The limit is written as given, with at least three decimals.
  EXPECT_EQ(check_growth(with([](Comparison& c) {
                           c.span = {1000, 2000};
                         }),
                         1.0001)
                .lines,
            "regression: span 1000 -> 2000 cycles (2.000 > 1.0001)\n");
}

// A profile that stopped measuring part of the card fails the gate
// whatever its limits, each loss on a line of its own naming it; the
// profile itself passes.
TEST(Compare, GateCatchesLossWhateverTheLimits) {
  // The totals the cases build on: "load" is busy 100 + 90 + 110 = 300 cycles, "mul" 30 + 35 = 65
  // and "sum" 15, so compute is 80 and the span ends at cycle 140. "sum" runs on physical tile 64
  // alone.
  const ProfileReport base{
      1'000'000,
      {{0, {sample("load", ProfileStepKind::Exchange, 0, 100), sample("mul", ProfileStepKind::Compute, 100, 130)}},
       {64,
        {sample("load", ProfileStepKind::Exchange, 0, 90), sample("mul", ProfileStepKind::Compute, 90, 125),
         sample("sum", ProfileStepKind::Compute, 125, 140)}},
       {651, {sample("load", ProfileStepKind::Exchange, 0, 110)}}}};
  // Works on a copy of the base, so each case differs from it by its own change and the cases do
  // not affect one another.
  const auto changed = [&](const std::function<void(ProfileReport&)>& change) {
    ProfileReport report = base;
    change(report);
    return report;
  };
  const struct {
    const char* what;
    ProfileReport report;
    // Expected lines in output order, without their newline. Clearing tile 64 also removes "sum"
    // altogether, yet only the tile is named: an operation absent from the new profile gets no
    // line, while one still present with 0 busy cycles does.
    std::vector<std::string> lines;
  } cases[] = {
      {"a tile left out",
       changed([](ProfileReport& r) { r.tiles.erase(r.tiles.begin() + 2); }),
       {"regression: tile 255 (physical 651) only in the old profile"}},
      {"a tile's samples removed",
       changed([](ProfileReport& r) { r.tiles[1].samples.clear(); }),
       {"regression: tile 2 (physical 64) has no samples, had 3"}},
      {"no compute cycles",
       changed([](ProfileReport& r) {
         for (auto& tile : r.tiles) {
           for (auto& one : tile.samples) {
             // The samples stay in place with zero length, so no tile counts as having no samples;
             // only the busy cycles vanish.
             if (one.step.kind == ProfileStepKind::Compute) one.end_cycle = one.start_cycle;
           }
         }
       }),
       {"regression: compute busy 80 -> 0 cycles, none left",
        "regression: operation \"mul\" busy 65 -> 0 cycles, none left",
        "regression: operation \"sum\" busy 15 -> 0 cycles, none left"}},
      {"no busy cycles in one operation",
       changed([](ProfileReport& r) { r.tiles[1].samples[2].end_cycle = 125; }),
       {"regression: operation \"sum\" busy 15 -> 0 cycles, none left"}},
      {"no clock", changed([](ProfileReport& r) { r.clock_hz = 0; }), {"regression: clock 1000000 -> 0 Hz, no clock"}},
      {"another clock",
       changed([](ProfileReport& r) { r.clock_hz = 2'000'000; }),
       {"regression: clock 1000000 -> 2000000 Hz, changed"}},
  };
  const Summary old_summary = summarize(base, TileNames::k410());
  for (const auto& c : cases) {
    const Summary new_summary = summarize(c.report, TileNames::k410());
    const Comparison comparison = compare(old_summary, new_summary);
    // A growth limit alone, a shrink limit alone, and a loose pair: a loss has to be reported
    // under each of them.
    for (const GateLimits limits :
         {GateLimits{1.05, std::nullopt}, GateLimits{std::nullopt, 0.5}, GateLimits{3.0, 0.01}}) {
      const GrowthCheck check = check_gate(comparison, limits);
      // At least, not exactly, because a limit can add lines of its own. With tile 64 cleared,
      // "mul" falls from 65 to 30, a ratio of 0.46, which the lower limit of 0.5 reports besides
      // the loss.
      EXPECT_GE(check.regressions, c.lines.size()) << c.what;
      for (const std::string& line : c.lines) {
        EXPECT_NE(check.lines.find(line + "\n"), std::string::npos) << c.what << ":\n" << check.lines;
      }
    }
    // The loss itself: nothing above grew by 5%, so these are all its lines.
    const GrowthCheck loss = check_gate(comparison, {3.0, std::nullopt});
    std::string expected;
    for (const std::string& line : c.lines) expected += line + "\n";
    EXPECT_EQ(loss.lines, expected) << c.what;
    EXPECT_EQ(loss.regressions, c.lines.size()) << c.what;
    // The table and the JSON object are what they were.
    EXPECT_EQ(comparison_text(comparison), comparison_text(old_summary, new_summary));
  }
  const Comparison same = compare(old_summary, old_summary);
  // Ratios of 1.000 lie strictly between the two limits, and nothing is lost, so neither side of
  // the gate reports.
  EXPECT_EQ(check_gate(same, {1.05, 0.95}).regressions, 0u);
  EXPECT_EQ(check_gate(same, {1.05, 0.95}).lines, "");
  // Without a loss and without a lower limit, the gate is the growth check.
  const ProfileReport grown = changed([](ProfileReport& r) { r.tiles[2].samples[0].end_cycle = 400; });
  // Physical tile 651 now ends its "load" at 400 instead of 110. The span goes from 140 to 400,
  // and both exchange and "load" from 300 to 590, about 1.967, so all three pass 1.05.
  const Summary grown_summary = summarize(grown, TileNames::k410());
  const Comparison growth = compare(old_summary, grown_summary);
  EXPECT_EQ(check_gate(growth, {1.05, std::nullopt}).lines, check_growth(growth, 1.05).lines);
  EXPECT_EQ(check_gate(growth, {1.05, std::nullopt}).regressions, 3u);  // span, exchange, load
}

// Which figures a lower limit of 0.5 finds shrunk, and the line each gets.
// A figure at the limit has shrunk to it; one that fell to 0 is a loss, but
// the span is weighed down to 0.
TEST(Compare, FailBelowNamesEachFigureThatShrank) {
  using Operation = Comparison::Operation;
  const auto with = [](const std::function<void(Comparison&)>& fill) {
    Comparison comparison;
    // The gate also compares clocks, unlike the growth check. Equal, nonzero clocks keep clock
    // lines out of the expected text.
    comparison.clock = {1000, 1000};
    fill(comparison);
    return comparison;
  };
  const struct {
    const char* what;
    Comparison comparison;
    double limit;
    std::size_t regressions;
    std::string lines;
  } cases[] = {
      {"nothing shrank", with([](Comparison& c) {
         // The ratios are 0.9, 1.2 and 4/7 = 0.571, all above 0.5. The growth to 1.2 is not
         // reported either, since these cases set no upper limit.
         c.span = {100, 90};
         c.busy = {{{50, 60}, {7, 4}}};
       }),
       0.5, 0, ""},
      {"span halved", with([](Comparison& c) {
         // 178754 is exactly half of 357508. Reaching the lower limit already fails, whereas the
         // upper limit must be exceeded.
         c.span = {357508, 178754};
       }),
       0.5, 1, "regression: span 357508 -> 178754 cycles (0.500 <= 0.500)\n"},
      {"just above the limit", with([](Comparison& c) {
         // 0.5001 is above the limit, so it passes although three decimals would show it as 0.500.
         c.span = {10000, 5001};
       }),
       0.5, 0, ""},
      {"span to nothing", with([](Comparison& c) {
         c.span = {100, 0};
       }),
       0.5, 1, "regression: span 100 -> 0 cycles (0.000 <= 0.500)\n"},
      {"kinds", with([](Comparison& c) {
         // Compute falls to 0 and gets the loss line instead of a ratio line, not both, so the
         // count stays at 2.
         c.busy = {{{1000, 400}, {1000, 0}}};
       }),
       0.5, 2,
       "regression: exchange busy 1000 -> 400 cycles (0.400 <= 0.500)\n"
       "regression: compute busy 1000 -> 0 cycles, none left\n"},
      {"operations", with([](Comparison& c) {
         // A new operation is announced here too, with no growth limit set, and again is not
         // counted. "load" at 39/40 = 0.975 passes, and "gone" is left out because the new profile
         // does not have it.
         c.operations = {Operation{"mul", true, true, {10, 2}}, Operation{"new", false, true, {0, 30}},
                         Operation{"load", true, true, {40, 39}}, Operation{"gone", true, false, {99, 0}}};
       }),
       0.5, 1,
       "regression: operation \"mul\" busy 10 -> 2 cycles (0.200 <= 0.500)\n"
       "new operation: \"new\" 30 busy cycles, only in the new profile\n"},
      {"more decimals", with([](Comparison& c) {
         // The ratio is 0.49985. Three decimals would print 0.500, which is not at or below
         // 0.4999, so the line uses four.
         c.span = {20000, 9997};
       }),
       0.4999, 1, "regression: span 20000 -> 9997 cycles (0.4999 <= 0.4999)\n"},
  };
  for (const auto& c : cases) {
    const GrowthCheck check = check_gate(c.comparison, {std::nullopt, c.limit});
    EXPECT_EQ(check.regressions, c.regressions) << c.what;
    EXPECT_EQ(check.lines, c.lines) << c.what;
  }
  // Both limits: growth first, then shrinking.
  const GrowthCheck both = check_gate(with([](Comparison& c) {
                                        c.span = {100, 200};
                                        // One call weighs each figure against both limits: the
                                        // span at 2.000 breaks the upper one, exchange at 0.100
                                        // the lower one, and compute, unchanged at 5, neither.
                                        c.busy = {{{100, 10}, {5, 5}}};
                                      }),
                                      {1.5, 0.5});
  EXPECT_EQ(both.lines,
            "regression: span 100 -> 200 cycles (2.000 > 1.500)\n"
            "regression: exchange busy 100 -> 10 cycles (0.100 <= 0.500)\n");
}

// Operation names full of JSON, XML and terminal specials: the JSON stays
// valid with the names intact, and each regression stays one line.
TEST(Compare, NamesWithSpecialsStayValidJsonAndOneLine) {
  // Mixes a quote, a backslash, markup, control characters and a multi-byte UTF-8 character, so
  // both escaping what must be escaped and passing the rest through are exercised.
  const std::string name = "x\"y\\z</script>&\n\r\t\b\f\x01\x1f\x7f \xe2\x9c\x93";
  const ProfileReport old_report{1'000'000, {{0, {sample(name, ProfileStepKind::Compute, 0, 10)}}}};
  const ProfileReport new_report{1'000'000, {{0, {sample(name, ProfileStepKind::Compute, 0, 20)}}}};
  const Summary old_summary = summarize(old_report, TileNames::k410());
  const Summary new_summary = summarize(new_report, TileNames::k410());
  const Comparison comparison = compare(old_summary, new_summary);
  const auto json = parse_json(comparison_json(comparison));
  // Parsing must give back the identical bytes, which shows that the escaping loses and alters
  // nothing.
  EXPECT_EQ(json["operations"].items.at(0)["name"].text, name);

  const GrowthCheck check = check_growth(comparison, 1.05);
  EXPECT_EQ(check.regressions, 3u);  // span, compute, the operation
  // One newline for each regression: a raw newline from the name would raise this count above 3.
  EXPECT_EQ(std::count(check.lines.begin(), check.lines.end(), '\n'), 3);
  // The cast matters where char is signed: the bytes of the UTF-8 character would be negative
  // there, compare below 0x20 and be taken for control characters.
  for (const char c : check.lines) EXPECT_FALSE(c != '\n' && static_cast<unsigned char>(c) < 0x20) << check.lines;
}

}  // namespace
}  // namespace vrk::profile
