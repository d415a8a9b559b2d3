/*
 * Checks the card formula and its table against each other and against fixed numbers. Known pairs
 * are tried in both directions, then the table as a whole must be a permutation, and the distance
 * between lanes is checked over the full 16-bit range. Outside the card the two part ways: the
 * formula still answers, while the table lookup must return a Tile error. Each test builds the
 * values it needs, so none depends on another having run.
 */
#include <algorithm>
#include <cstdint>
#include <numeric>

#include <gtest/gtest.h>

#include "vrk/exchange.h"

namespace vrk::exchange {
namespace {

TEST(Topology, FormulaMatchesWorkedExamples) {
  struct Case {
    std::uint16_t logical;
    std::uint16_t physical;
  };
  // The rows sit around the turns of the path: 44 and 45 end block 0 in row 22, 46 and 47 start
  // block 1 in that same row, and 48 is already one row lower in number, at 21 * 64 + 1 = 1345.
  const Case cases[] = {
      {0, 0},
      {1, 2},
      {2, 64},
      {3, 66},
      {44, 1408},
      {45, 1410},
      {46, 1409},
      {47, 1411},
      {48, 1345},
      {90, 1},
      {91, 3},
      {92, 4},
      {93, 6},
      {183, 7},
      {184, 8},
      {735, 31},
      {736, 32},
      {1380, 60},
      {1425, 1470},
      {1426, 1469},
      {1469, 127},
      {1470, 61},
      {1471, 63},
      // Outside the card the formula still answers, without a range check.
      {1472, 64},
      {65535, 3810},
  };
  const Topology topology = Topology::k410();
  for (const Case& c : cases) {
    EXPECT_EQ(k410_logical_to_physical(c.logical), c.physical) << "logical " << c.logical;
    // The table ends at the last card tile, so the rows for 1472 and 65535 test the formula alone.
    if (c.logical < kTileCount) {
      auto physical = topology.physical(c.logical);
      ASSERT_TRUE(physical.ok()) << "logical " << c.logical;
      EXPECT_EQ(*physical, c.physical) << "logical " << c.logical;
    }
  }
}

TEST(Topology, ReverseLookupFindsTheOneLogicalTile) {
  // Here the physical tile comes first, the reverse of the table in the test above.
  const std::pair<std::uint16_t, std::uint16_t> cases[] = {
      {0, 0},  {1, 90},   {2, 1},     {3, 91},     {17, 458},    {63, 1471},
      {64, 2}, {81, 456}, {1408, 44}, {1425, 414}, {1471, 1427},
  };
  const Topology topology = Topology::k410();
  for (auto [physical, logical] : cases) {
    const auto& table = topology.logical_to_physical;
    // A count of one makes the first match found below the only one, so its index is the logical
    // tile.
    EXPECT_EQ(std::count(table.begin(), table.end(), physical), 1) << "physical " << physical;
    const auto at = std::find(table.begin(), table.end(), physical);
    EXPECT_EQ(at - table.begin(), logical) << "physical " << physical;
  }
}

TEST(Topology, CardTableIsAPermutationWithLanesTwoApart) {
  const Topology topology = Topology::k410();
  ASSERT_EQ(topology.logical_to_physical.size(), kTileCount);
  // Sorts a copy and compares it with 0 to 1471, which matches only if no physical tile is missing
  // or repeated.
  std::vector<std::uint16_t> sorted = topology.logical_to_physical;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::uint16_t> expected(kTileCount);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(sorted, expected);
  // The last k is 32767, whose odd tile is 65535, so the pairs cover every 16-bit input.
  for (std::uint32_t k = 0; k <= 0xffff / 2; ++k) {
    const auto even = k410_logical_to_physical(static_cast<std::uint16_t>(2 * k));
    const auto odd = k410_logical_to_physical(static_cast<std::uint16_t>(2 * k + 1));
    ASSERT_EQ(odd - even, 2) << "pair " << k;
  }
}

TEST(Topology, OutOfRangeLookupIsATileError) {
  const Topology topology = Topology::k410();
  for (std::uint16_t logical : {std::uint16_t{1472}, std::uint16_t{65535}}) {
    auto physical = topology.physical(logical);
    ASSERT_FALSE(physical.ok());
    EXPECT_EQ(physical.error(), (ExchangeError{ExchangeError::Tile{logical}}));
  }
  // A default Topology has an empty table, so tile 0 is already out of range.
  EXPECT_FALSE(Topology{}.physical(0).ok());
}

TEST(ExchangeError, DebugForms) {
  const std::pair<ExchangeError, const char*> cases[] = {
      {{ExchangeError::Tile{1472}}, "Tile(1472)"},
      {{ExchangeError::DuplicateTile{}}, "DuplicateTile"},
      {{ExchangeError::Count{3}}, "Count(3)"},
      {{ExchangeError::ReceiverSet{}}, "ReceiverSet"},
      {{ExchangeError::Schedule{"phase \"two\" overlaps"}}, "Schedule(\"phase \\\"two\\\" overlaps\")"},
      {{ExchangeError::Address{4096}}, "Address(4096)"},
      {{ExchangeError::HostPacket{}}, "HostPacket"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(debug_string(error), text);
}

}  // namespace
}  // namespace vrk::exchange
