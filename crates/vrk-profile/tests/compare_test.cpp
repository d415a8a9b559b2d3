// The comparison: every figure of two profiles with new/old, and the tiles
// only one of them has.
#include <gtest/gtest.h>

#include "support.h"
#include "vrk/profile.h"

namespace vrk::profile {
namespace {

using package::ProfileReport;
using package::ProfileStepKind;
using package::testing::sample;

TEST(Compare, RatioText) {
  const struct {
    std::uint64_t old_value, new_value;
    const char* text;
  } cases[] = {{0, 0, "1.000"}, {0, 5, "-"}, {4, 6, "1.500"}, {3, 0, "0.000"}, {3, 1, "0.333"}};
  for (const auto& c : cases) EXPECT_EQ(ratio_text(c.old_value, c.new_value), c.text);
}

TEST(Compare, AProfileWithItselfIsRatioOneEverywhere) {
  const ProfileReport report{
      2'000'000,
      {{0, {sample("a", ProfileStepKind::Exchange, 0, 10), sample("b", ProfileStepKind::Compute, 10, 5)}},
       {64, {sample("c", ProfileStepKind::Compute, 3, 30)}}}};
  const Summary summary = summarize(report, TileNames::k410());
  const std::string text = comparison_text(summary, summary);
  const auto table = testing::comparison_ratios(text);
  EXPECT_EQ(table.size(), 9u);  // header, 6 figures, 2 operations (b only ends before it starts)
  for (const auto& [figure, ratio] : table) {
    if (figure != "figure") {
      EXPECT_EQ(ratio, "1.000") << figure;
    }
  }
  EXPECT_NE(text.find("tiles only in old: 0\ntiles only in new: 0\n"), std::string::npos);
}

TEST(Compare, SideBySideWithTilesOfOnlyOneProfile) {
  const ProfileReport old_report{1'000'000,
                                 {{0, {sample("mul", ProfileStepKind::Compute, 0, 100)}},
                                  {1, {sample("load", ProfileStepKind::Exchange, 0, 40)}}}};
  const ProfileReport new_report{1'000'000,
                                 {{0, {sample("mul", ProfileStepKind::Compute, 0, 50)}},
                                  {2, {sample("load", ProfileStepKind::Exchange, 0, 60)}},
                                  {3, {sample("new<op>", ProfileStepKind::Exchange, 0, 20)}}}};
  const std::string text =
      comparison_text(summarize(old_report, TileNames::k410()), summarize(new_report, TileNames::k410()));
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
}

}  // namespace
}  // namespace vrk::profile
