// The card model: bytes really move, every refused step leaves the card as
// it was, a corrupted delivery is caught by the checks, and the clock grows
// with distance, size and work.
#include <gtest/gtest.h>

#include <cstring>

#include "vrk/sim.h"

namespace vrk::sim {
namespace {

// Loading and checking share this seed. The pattern also depends on the place it was filled for,
// so a check must be given that first place as well as where the bytes lie now.
constexpr std::uint64_t kSeed = 42;

// Throws because gtest's ASSERT macros work only in functions returning void; the exception fails
// the calling test instead. The default window is 1 MiB, and the host range case below relies on
// that size.
Card fresh_card(std::uint64_t host_bytes = 1 << 20) {
  auto card = Card::create(host_bytes);
  if (!card) throw std::runtime_error(describe(card.error()));
  return std::move(*card);
}

// Reads [address, address + bytes) of a tile back through the host window's
// last `bytes` bytes.
std::vector<std::byte> read_tile(Card& card, Tile tile, std::uint32_t address, std::uint32_t bytes) {
  // Reading into the end of the window leaves the pattern that load_pattern put at its front. 64
  // bytes of a 1 MiB window land at 1048576 - 64 = 1048512. `bytes` must not exceed the window, or
  // the unsigned subtraction wraps.
  std::uint64_t at = card.host().size() - bytes;
  HostCopy copy{at, tile, address, bytes};
  if (auto ok = card.d2h(std::span(&copy, 1), "read"); !ok) throw std::runtime_error(describe(ok.error()));
  auto window = card.host().subspan(at, bytes);
  // The result is a copy, so a later step that reuses the window cannot change it.
  return {window.begin(), window.end()};
}

// Fills the front of the window with the pattern for `to` and copies it there. The copy is a step
// of its own: it moves the clock and adds a trace entry, which tests that count either must allow
// for.
void load_pattern(Card& card, Place to, std::uint32_t bytes) {
  fill_pattern(card.host().first(bytes), kSeed, to);
  HostCopy copy{0, to.tile, to.address, bytes};
  if (auto ok = card.h2d(std::span(&copy, 1), "load"); !ok) throw std::runtime_error(describe(ok.error()));
}

TEST(Card, HostRoundTripMovesEveryByteOnEdgeTiles) {
  Card card = fresh_card();
  struct Case {
    Tile tile;
    std::uint32_t address;
    std::uint32_t bytes;
  };
  // Covers both ends of the tile numbers and the last word of a tile: kTileMemoryBytes - 4 plus 4
  // bytes ends exactly at the limit.
  const Case cases[] = {{0, 0, 4}, {1471, 0, 8192}, {100, 0x60000, 65536}, {735, kTileMemoryBytes - 4, 4}};
  for (const Case& c : cases) {
    load_pattern(card, {c.tile, c.address}, c.bytes);
    std::vector<std::byte> back = read_tile(card, c.tile, c.address, c.bytes);
    // The first place says whose pattern to expect, the second where the bytes were found, which
    // is what a mismatch reports. They are equal here because nothing was relayed.
    EXPECT_EQ(check_pattern(back, kSeed, {c.tile, c.address}, {c.tile, c.address}), std::nullopt) << "tile " << c.tile;
  }
}

TEST(Card, MulticastReachesEveryReceiverAndNothingElse) {
  Card card = fresh_card();
  load_pattern(card, {5, 0x100}, 64);
  // The sender is also a receiver, at 0x400, clear of its source range 0x100 to 0x13f.
  Send send{{5, 0x100}, 64, {{6, 0x200}, {1471, 0x300}, {5, 0x400}}};
  ASSERT_TRUE(card.exchange(std::span(&send, 1), "multicast"));
  for (const Place& to : send.to) {
    EXPECT_EQ(check_pattern(read_tile(card, to.tile, to.address, 64), kSeed, {5, 0x100}, to), std::nullopt);
  }
  // Bytes next to a destination and the same address on a bystander stay zero.
  std::vector<std::byte> zeros(64);
  // 0x200 + 64 = 0x240, so this is the first byte after the delivery on tile 6.
  EXPECT_EQ(read_tile(card, 6, 0x240, 64), zeros);
  EXPECT_EQ(read_tile(card, 7, 0x200, 64), zeros);
}

TEST(Card, SendsOfOneStepReadTheirSourcesBeforeAnythingLands) {
  Card card = fresh_card();
  load_pattern(card, {10, 0}, 32);
  load_pattern(card, {20, 0}, 32);
  // A swap: each tile overwrites the other's source in the same step.
  std::vector<Send> swap = {{{10, 0}, 32, {{20, 0}}}, {{20, 0}, 32, {{10, 0}}}};
  // If the sends landed one after the other, tile 20 would hold tile 10's bytes before its own
  // send read them, and both tiles would end with tile 10's pattern.
  ASSERT_TRUE(card.exchange(swap, "swap"));
  EXPECT_EQ(check_pattern(read_tile(card, 10, 0, 32), kSeed, {20, 0}, {10, 0}), std::nullopt);
  EXPECT_EQ(check_pattern(read_tile(card, 20, 0, 32), kSeed, {10, 0}, {20, 0}), std::nullopt);
}

TEST(Card, CodeletSeesOnlyItsOwnTile) {
  Card card = fresh_card();
  std::vector<Codelet> codelets = {{3, 10, [](std::span<std::byte> memory) {
                                      // ASSERT_EQ returns from the lambda only: a wrong size skips
                                      // the write and fails the test, but the lines after compute
                                      // still run.
                                      ASSERT_EQ(memory.size(), kTileMemoryBytes);
                                      std::memset(memory.data() + 8, 0xab, 4);
                                    }}};
  ASSERT_TRUE(card.compute(codelets, "mark"));
  EXPECT_EQ(read_tile(card, 3, 8, 4), std::vector<std::byte>(4, std::byte{0xab}));
  EXPECT_EQ(read_tile(card, 4, 8, 4), std::vector<std::byte>(4));
}

TEST(Card, CorruptedDeliveryIsCaughtByTheCheck) {
  // Case 0 damages the exchange, case 1 the read back to the host, and case 2 one bit of the bytes
  // already read.
  for (int kind = 0; kind < 3; ++kind) {
    Card card = fresh_card();
    load_pattern(card, {1, 0}, 16);
    Send send{{1, 0}, 16, {{2, 0}}};
    if (kind == 0) card.corrupt_next_delivery();
    ASSERT_TRUE(card.exchange(std::span(&send, 1), "relay"));
    // Armed only after the exchange, so the next delivery is the host copy inside read_tile.
    if (kind == 1) card.corrupt_next_delivery();
    std::vector<std::byte> back = read_tile(card, 2, 0, 16);
    // The last of the 16 bytes, which shows that the check runs to the end of the data.
    if (kind == 2) back[15] ^= std::byte{1};

    std::optional<Mismatch> wrong = check_pattern(back, kSeed, {1, 0}, {2, 0});
    ASSERT_TRUE(wrong.has_value()) << "case " << kind;
    EXPECT_EQ(wrong->tile, 2);
    // The card's corruption inverts the first byte delivered: 0x5a would arrive as 0xa5 and be
    // reported at address 0.
    EXPECT_EQ(wrong->address, kind == 2 ? 15u : 0u);
    std::uint8_t expected = pattern_byte(kSeed, {1, 0}, wrong->address);
    std::uint8_t found = kind == 2 ? expected ^ 1 : expected ^ 0xff;
    char text[96];
    std::snprintf(text, sizeof text, "data mismatch on tile 2 at address 0x%x: expected 0x%02x, found 0x%02x",
                  wrong->address, expected, found);
    EXPECT_EQ(describe(*wrong), text);
  }
}

TEST(Card, PatternTellsTilesAddressesAndSeedsApart) {
  std::vector<std::byte> base(64), other(64);
  fill_pattern(base, kSeed, {7, 0x40});
  // Each place changes one thing: the tile, the address by one word, or the address by the full 64
  // bytes, so a pattern repeating every 64 bytes would fail.
  const Place places[] = {{8, 0x40}, {7, 0x44}, {7, 0x80}};
  for (const Place& place : places) {
    fill_pattern(other, kSeed, place);
    EXPECT_NE(base, other) << place.tile << " " << place.address;
  }
  fill_pattern(other, kSeed + 1, {7, 0x40});
  EXPECT_NE(base, other);
  // Data keeps its pattern when looked at from an offset into it.
  fill_pattern(other, kSeed, {7, 0x44});
  // 0x44 is 4 bytes into the data at 0x40, so the first 60 bytes here equal the last 60 of `base`.
  EXPECT_TRUE(std::equal(other.begin(), other.end() - 4, base.begin() + 4));
}

TEST(Card, RefusedStepsMoveNothingAndTakeNoTime) {
  struct Case {
    const char* name;
    std::function<Result<void, CardError>(Card&)> step;
    CardError::Kind kind;
  };
  // Each step captures its request by value, since it runs long after the argument is gone; the
  // span points at that captured copy.
  auto send = [](Send s) { return [s](Card& card) { return card.exchange(std::span(&s, 1), "bad"); }; };
  auto h2d = [](HostCopy c) { return [c](Card& card) { return card.h2d(std::span(&c, 1), "bad"); }; };
  // Most limits are missed narrowly: tile 1472 is one past 1471. Address 0xfffffffc plus 4 wraps
  // to 0 in 32 bits and must still be refused. Eight bytes at 0 and at 4 of tile 2 share bytes 4
  // to 7.
  const Case cases[] = {
      {"tile past the card", send({{1472, 0}, 4, {{1, 0}}}), CardError::Kind::Tile},
      {"receiver past the card", send({{1, 0}, 4, {{1472, 0}}}), CardError::Kind::Tile},
      {"range past 512 KiB", send({{1, kTileMemoryBytes - 4}, 8, {{2, 0}}}), CardError::Kind::TileRange},
      {"address past 512 KiB", h2d({0, 1, 0xfffffffc, 4}), CardError::Kind::TileRange},
      {"unaligned address", send({{1, 2}, 4, {{2, 0}}}), CardError::Kind::Alignment},
      {"unaligned size", h2d({0, 1, 0, 6}), CardError::Kind::Alignment},
      {"zero size", h2d({0, 1, 0, 0}), CardError::Kind::Alignment},
      {"no receiver", send({{1, 0}, 4, {}}), CardError::Kind::NoReceiver},
      {"host range", h2d({(1 << 20) - 4, 1, 0, 8}), CardError::Kind::HostRange},
      {"receiver written twice", send({{1, 0}, 8, {{2, 0}, {2, 4}}}), CardError::Kind::Overlap},
      {"tile written twice by h2d",
       [](Card& card) {
         // The host ranges are apart, but on tile 9 bytes 0 to 7 and 4 to 11 share 4 to 7.
         std::vector<HostCopy> copies = {{0, 9, 0, 8}, {8, 9, 4, 8}};
         return card.h2d(copies, "bad");
       },
       CardError::Kind::Overlap},
      {"host written twice by d2h",
       [](Card& card) {
         // Here the tiles differ and the host ranges collide, again on bytes 4 to 7.
         std::vector<HostCopy> copies = {{0, 9, 0, 8}, {4, 10, 0, 8}};
         return card.d2h(copies, "bad");
       },
       CardError::Kind::HostOverlap},
  };
  for (const Case& c : cases) {
    Card card = fresh_card();
    // Leaves pattern bytes on tile 1 and at the front of the window, so a refused step that still
    // moved something would show on tile 2 or 9.
    load_pattern(card, {1, 0}, 64);
    std::uint64_t cycles = card.cycles();
    std::size_t steps = card.steps().size();
    Result<void, CardError> result = c.step(card);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, c.kind) << c.name << ": " << describe(result.error());
    // Clock and trace are compared before read_tile, which adds a step of its own.
    EXPECT_EQ(card.cycles(), cycles) << c.name;
    EXPECT_EQ(card.steps().size(), steps) << c.name;
    EXPECT_EQ(read_tile(card, 2, 0, 16), std::vector<std::byte>(16)) << c.name;
    EXPECT_EQ(read_tile(card, 9, 0, 16), std::vector<std::byte>(16)) << c.name;
  }
  EXPECT_FALSE(Card::create(kMaxHostBytes + 1));
}

TEST(Card, RoutesFollowPhysicalPositions) {
  struct Case {
    std::uint16_t from, to;
    std::uint32_t hops;
  };
  // The numbers fit rows of 64 with row and column distance added: 1471 is row 22, column 63, so
  // 22 + 63 = 85 hops from 0; 64 to 2 is one row and two columns, 3 hops.
  const Case cases[] = {{0, 0, 0}, {0, 63, 63}, {0, 1471, 85}, {1471, 0, 85}, {64, 2, 3}, {1408, 1410, 2}};
  for (const Case& c : cases) EXPECT_EQ(route_hops(c.from, c.to), c.hops) << c.from << "->" << c.to;
  // Logical 1471 is physical 63 and logical 2 is physical 64.
  EXPECT_EQ(host_hops(0), 0u);
  // host_hops takes a logical tile, while route_hops above takes physical positions.
  EXPECT_EQ(host_hops(1471), 63u);
  EXPECT_EQ(host_hops(2), 1u);
}

std::uint64_t exchange_cycles(Tile from, Tile to, std::uint32_t bytes) {
  Card card = fresh_card();
  Send send{{from, 0}, bytes, {{to, 0x1000}}};
  if (!card.exchange(std::span(&send, 1), "one")) throw std::runtime_error("refused");
  return card.cycles();
}

TEST(Card, ClockGrowsWithDistanceSizeAndWork) {
  // Logical 1 is physical 2 (near tile 0), logical 1471 is physical 63.
  EXPECT_LT(exchange_cycles(0, 1, 64), exchange_cycles(0, 1471, 64));
  // Same route, 64 times the data, so only the size can make the difference.
  EXPECT_LT(exchange_cycles(0, 1, 64), exchange_cycles(0, 1, 4096));

  auto compute_cycles = [](std::uint64_t work) {
    Card card = fresh_card();
    // A codelet without a function still costs its work.
    std::vector<Codelet> codelets = {{5, work, nullptr}, {6, 1, nullptr}};
    if (!card.compute(codelets, "work")) throw std::runtime_error("refused");
    return card.cycles();
  };
  EXPECT_LT(compute_cycles(10), compute_cycles(1000));
  // One unit of work is one cycle; setup and sync are the same in both runs and cancel out.
  EXPECT_EQ(compute_cycles(1000) - compute_cycles(10), 990u);

  Card card = fresh_card();
  load_pattern(card, {1471, 0}, 4096);
  load_pattern(card, {1, 0}, 4096);
  // Step 0 is the copy to the far tile 1471, step 1 the copy of equal size to the near tile 1.
  EXPECT_LT(card.steps()[1].end_cycle - card.steps()[1].start_cycle,
            card.steps()[0].end_cycle - card.steps()[0].start_cycle)
      << "a host copy to a far tile takes longer";
}

TEST(Card, TraceRecordsWhoTookPartInEachStep) {
  Card card = fresh_card();
  load_pattern(card, {4, 0}, 16);
  std::vector<Codelet> codelets = {{4, 100, nullptr}};
  ASSERT_TRUE(card.compute(codelets, "think"));
  Send send{{4, 0}, 16, {{9, 0}}};
  ASSERT_TRUE(card.exchange(std::span(&send, 1), "tell"));

  // Step 0 is the host copy made by load_pattern.
  ASSERT_EQ(card.steps().size(), 3u);
  EXPECT_EQ(card.steps()[1].operation, "think");
  EXPECT_EQ(card.steps()[1].kind, StepKind::Compute);
  EXPECT_EQ(card.steps()[2].kind, StepKind::Exchange);
  // Host copy and exchange each end an epoch; compute does not.
  EXPECT_EQ(card.steps()[1].epoch, 1u);
  EXPECT_EQ(card.steps()[2].epoch, 1u);
  EXPECT_EQ(card.samples(4).size(), 3u);
  // Every tile takes part in an exchange step; only tile 4 computed.
  EXPECT_EQ(card.samples(9).size(), 1u);
  EXPECT_EQ(card.samples(1000).size(), 1u);
  for (std::size_t i = 1; i < card.steps().size(); ++i) {
    // Steps follow each other without a gap or an overlap.
    EXPECT_EQ(card.steps()[i].start_cycle, card.steps()[i - 1].end_cycle);
  }
  const Sample& think = card.samples(4)[1];
  EXPECT_EQ(think.step, 1u);
  // A sample covers the whole step for its tile, setup and closing sync included, not just the 100
  // cycles of work.
  EXPECT_EQ(think.end_cycle - think.start_cycle, kComputeSetupCycles + 100 + kSyncCycles);
}

}  // namespace
}  // namespace vrk::sim
