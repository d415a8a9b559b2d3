// The generator's known draws, shared bit for bit by the suite and the
// runners, and the bounded draws' edges.
#include "vrk/base/wyrand.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace vrk::base {
namespace {

TEST(WyRand, FirstRandomizedPairDrawsTheKnownTiles) {
  const std::vector<std::uint32_t> known = {144, 956, 34, 1243, 71, 1300, 1157, 1104};
  WyRand by_range(0x243f6a8885a308d3);
  WyRand by_between(0x243f6a8885a308d3);
  std::vector<std::uint32_t> ranged;
  std::vector<std::uint32_t> between;
  for (int i = 0; i < 8; ++i) {
    ranged.push_back(by_range.range_u16(0, 1471));
    between.push_back(by_between.between(0, 1471));
  }
  EXPECT_EQ(ranged, known);
  EXPECT_EQ(between, known);
}

TEST(WyRand, SeededTileSetsAreFixed) {
  const std::pair<std::uint64_t, std::set<std::uint16_t>> cases[] = {
      {0x243f6a8885a308d3, {34, 71, 144, 956, 1104, 1157, 1243, 1300}},
      {0x13198a2e03707344, {11, 19, 108, 451, 536, 647, 846, 958}},
      {0xa4093822299f31d0, {19, 82, 416, 602, 829, 893, 1065, 1187}},
  };
  for (const auto& [seed, expected] : cases) {
    WyRand rng(seed);
    std::set<std::uint16_t> tiles;
    while (tiles.size() < 8) tiles.insert(rng.range_u16(0, 1471));
    EXPECT_EQ(tiles, expected) << seed;
  }
}

TEST(WyRand, BoundedDrawsStayInRangeAndRejectTheBiasedLowProducts) {
  // With n = 3 the threshold is (2^32 - 3) % 3 = 1: only a low half of 0 is
  // redrawn. Over many draws every result stays below n and each turns up.
  WyRand rng(7);
  int seen[3] = {};
  for (int i = 0; i < 3000; ++i) {
    const std::uint32_t value = rng.below(3);
    ASSERT_LT(value, 3u);
    ++seen[value];
  }
  for (int count : seen) EXPECT_GT(count, 800);
  EXPECT_EQ(WyRand(1).range_u16(5, 5), 5);
  EXPECT_EQ(WyRand(1).between(9, 9), 9u);
  // The full 32-bit range is one raw draw.
  WyRand full(42);
  WyRand raw(42);
  EXPECT_EQ(full.between(0, 0xffffffffu), raw.next_u32());
  EXPECT_EQ(WyRand(0).next_u64(), WyRand(0).next_u64());
}

}  // namespace
}  // namespace vrk::base
