// The summary's figures against a hand count, and its two written forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support.h"
#include "vrk/profile.h"
#include "vrk/testing/json.h"

namespace vrk::profile {
namespace {

using package::ProfileReport;
using package::ProfileStepKind;
using package::testing::sample;
using vrk::testing::Json;
using vrk::testing::parse_json;

constexpr auto kExchange = ProfileStepKind::Exchange;
constexpr auto kCompute = ProfileStepKind::Compute;

// Four tiles, one listed twice, one without samples, one off the card, and
// one sample that ends before it starts. At 4 MHz a cycle is 0.25 us.
ProfileReport hand_made() {
  // By hand: tile 64 has 20 exchange cycles and 50 + 20 compute cycles over its two entries, tile
  // 0 has 40 and 20, tile 1 has none, and tile 5000 has 2 exchange cycles. The sample from 90 to
  // 85 adds nothing. The profile starts with load at cycle 0 on tile 0 and ends with sum at 120.
  return ProfileReport{
      4'000'000,
      {
          {64, {sample("load", kExchange, 10, 30), sample("mul", kCompute, 30, 80), sample("mul", kCompute, 90, 85)}},
          {0, {sample("load", kExchange, 0, 40), sample("mul", kCompute, 40, 60)}},
          {1, {}},
          {64, {sample("sum", kCompute, 100, 120)}},
          {5000, {sample("load", kExchange, 5, 7)}},
      }};
}

TEST(TileNames, TurnTheTopologyAround) {
  const TileNames names = TileNames::k410();
  // Pairs of physical and logical number, written out so that the mapping is pinned by fixed
  // values and not just by the round trip below.
  const std::pair<std::uint32_t, std::uint16_t> known[] = {{0, 0},     {1, 90},     {2, 1},      {3, 91},
                                                           {17, 458},  {63, 1471},  {64, 2},     {81, 456},
                                                           {1408, 44}, {1425, 414}, {1471, 1427}};
  for (const auto& [physical, logical] : known) {
    EXPECT_EQ(names.logical(physical), logical) << "physical " << physical;
  }
  const auto topology = exchange::Topology::k410();
  // Goes through the whole card: the lookup must undo the topology's table for each logical tile.
  // The assertion stops at the first mismatch, since one wrong table would otherwise fail many
  // times over.
  for (std::uint16_t logical = 0; logical < exchange::kTileCount; ++logical) {
    ASSERT_EQ(names.logical(topology.logical_to_physical[logical]), logical);
  }
  // Physical numbers end at 1471, so 1472 is the first without a logical tile. The largest 32-bit
  // value checks that a wild number gets the same answer.
  EXPECT_EQ(names.logical(1472), std::nullopt);
  EXPECT_EQ(names.logical(0xffffffff), std::nullopt);
}

TEST(Summary, FiguresEqualAHandCount) {
  const ProfileReport report = hand_made();
  const Summary summary = summarize(report, TileNames::k410());
  EXPECT_EQ(summary.clock_hz, 4'000'000u);
  // Entries are counted as listed, so tile 64 counts twice here, while the list of tiles further
  // down has four. The sample count likewise still includes the backwards one.
  EXPECT_EQ(summary.tile_entries, 5u);
  EXPECT_EQ(summary.samples, 7u);
  EXPECT_EQ(summary.backwards, 1u);
  EXPECT_EQ(summary.first_cycle, 0u);
  EXPECT_EQ(summary.last_cycle, 120u);
  EXPECT_EQ(summary.span(), 120u);
  // 120 cycles at 4 MHz are exactly 30 microseconds, so an exact comparison is fine.
  EXPECT_EQ(summary.microseconds(summary.span()), 30.0);
  EXPECT_EQ(summary.busy[0], 62u);  // 20 + 40 + 2
  EXPECT_EQ(summary.busy[1], 90u);  // 50 + 20 + 20; the backwards sample is left out
  // The share divides by the span times the four distinct tiles, 120 * 4 = 480, not by the five
  // entries. The tile without samples and the one off the card both count.
  EXPECT_DOUBLE_EQ(summary.share(kExchange), 62.0 / (120 * 4));
  EXPECT_DOUBLE_EQ(summary.share(kCompute), 90.0 / (120 * 4));

  ASSERT_EQ(summary.operations.size(), 3u);
  // Name, samples and busy cycles, busiest operation first. The backwards sample is left out of
  // mul in both columns: two samples and 50 + 20 = 70 cycles. Load sums 20 + 40 + 2 = 62 over
  // three tiles.
  const std::tuple<std::string, std::uint64_t, std::uint64_t> operations[] = {
      {"mul", 2, 70}, {"load", 3, 62}, {"sum", 1, 20}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(summary.operations[i].name, std::get<0>(operations[i]));
    EXPECT_EQ(summary.operations[i].samples, std::get<1>(operations[i]));
    EXPECT_EQ(summary.operations[i].busy, std::get<2>(operations[i]));
  }

  // One entry per physical tile, by number; the repeated tile 64 sums both.
  ASSERT_EQ(summary.tiles.size(), 4u);
  // Physical number, logical number, exchange cycles, compute cycles. Tile 1 keeps its place with
  // zeros although it has no samples, and tile 5000 has no logical number because it is off the
  // card.
  const std::tuple<std::uint32_t, std::optional<std::uint16_t>, std::uint64_t, std::uint64_t> tiles[] = {
      {0, 0, 40, 20}, {1, 90, 0, 0}, {64, 2, 20, 70}, {5000, std::nullopt, 2, 0}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(summary.tiles[i].physical, std::get<0>(tiles[i]));
    EXPECT_EQ(summary.tiles[i].logical, std::get<1>(tiles[i]));
    EXPECT_EQ(summary.tiles[i].busy[0], std::get<2>(tiles[i]));
    EXPECT_EQ(summary.tiles[i].busy[1], std::get<3>(tiles[i]));
  }
  // Both entries of tile 64 compete for its top compute operation: mul with 50 cycles from the
  // first beats sum with 20 from the second.
  EXPECT_EQ(summary.tiles[2].top_operation[1], "mul");
  EXPECT_EQ(summary.tiles[2].top_operation_cycles[1], 50u);
  EXPECT_EQ(summary.tiles[2].top_operation[0], "load");

  const auto physical = [](const std::vector<const TileFigures*>& tiles) {
    std::vector<std::uint32_t> out;
    out.reserve(tiles.size());
    for (const TileFigures* tile : tiles) out.push_back(tile->physical);
    return out;
  };
  // Tiles rank by exchange and compute together: 20 + 70 = 90 for tile 64, then 40 + 20 = 60 for
  // tile 0.
  EXPECT_EQ(physical(summary.busiest(2)), (std::vector<std::uint32_t>{64, 0}));
  // Asking for more tiles than there are gives the four that exist, in rising order: 0, 2, 60 and
  // 90 cycles.
  EXPECT_EQ(physical(summary.idlest(10)), (std::vector<std::uint32_t>{1, 5000, 0, 64}));
}

// Names of one length that differ in one byte are different operations,
// wherever the byte is, on one tile and from tile to tile; the same name
// is one operation. Lengths up to 40 cover every way names are compared.
TEST(Summary, OperationsDifferingInOneByteAreApart) {
  for (std::size_t length = 1; length <= 40; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      const std::string name(length, 'a');
      std::string other = name;
      other[at] = 'b';
      ProfileReport report{1'000, {}};
      for (std::uint32_t physical = 0; physical < 3; ++physical) {
        // Each tile runs one name for 10 cycles and then the other for 3. Tile 1 swaps the two, so
        // an operation cannot be told by its place in the tile's order.
        report.tiles.push_back({physical, {sample(physical == 1 ? other : name, kExchange, 0, 10)}});
        report.tiles.back().samples.push_back(sample(physical == 1 ? name : other, kExchange, 10, 13));
      }
      const Summary summary = summarize(report, TileNames::k410());
      ASSERT_EQ(summary.operations.size(), 2u) << length << " bytes, differing at " << at;
      // The first name has 10 cycles on tiles 0 and 2 and 3 on tile 1, so 23; the other has 3 + 10
      // + 3 = 16. Names taken for one another would shift cycles between the two sums or merge
      // them into one operation.
      EXPECT_EQ(summary.operations[0].busy, 20u + 3u);
      EXPECT_EQ(summary.operations[1].busy, 10u + 3u + 3u);
      // On each tile the operation with 10 cycles is on top, so the answer changes from tile 0 to
      // tile 1 and back again on tile 2.
      EXPECT_EQ(summary.tiles[1].top_operation[0], other);
      EXPECT_EQ(summary.tiles[2].top_operation[0], name);
    }
  }
}

// Every tile's figures and every operation's against a count by map, on a
// profile whose tiles run their operations in orders that change from tile
// to tile and within one: names of every length class, one name in both
// kinds, samples that end before they start, a tile listed twice, ties.
TEST(Summary, FiguresEqualACountByMap) {
  // The names are 2, 8, 15, 18, 26 and 35 bytes long.
  const std::string names[] = {"ld",
                               "block_mm",
                               "gather_partials",
                               "broadcast_operands",
                               "broadcast_b_blocks_to_rows",
                               "a_name_longer_than_thirty_two_bytes"};
  ProfileReport report{1'000'000, {}};
  for (std::uint32_t t = 0; t < 60; ++t) {
    // Since 7 and 50 share no factor, the first 50 rounds name each tile from 0 to 49 once, out of
    // order, and the last ten repeat the tiles of the first ten. The reference into the vector
    // holds only until the next entry is added, so it must not outlive the round.
    auto& samples = report.tiles.emplace_back(package::TileProfile{(t * 7) % 50, {}}).samples;
    for (std::uint32_t s = 0; s < 3 + t % 9; ++s) {
      // Orders that repeat on some tiles and change on others.
      const std::size_t which = (t % 4 == 0 ? s : (s * (t % 5 + 1) + t / 3)) % 6;
      const auto kind = (s + t / 2) % 3 == 0 ? kCompute : kExchange;
      const std::uint32_t start = 10 * s + t;
      // Every tenth tile has one sample backwards; some cycles tie.
      const std::uint32_t end = t % 10 == 3 && s == 1 ? start - 1 : start + (t % 3 == 0 ? 5 : 1 + (s * t) % 11);
      samples.push_back(sample(names[which], kind, start, end));
    }
  }
  const Summary summary = summarize(report, TileNames::k410());

  struct Counted {
    std::uint64_t samples = 0;
    std::uint64_t busy = 0;
  };
  // By tile, the operations and kinds in the order first met.
  std::map<std::uint32_t, std::vector<std::pair<std::pair<std::string, std::size_t>, Counted>>> by_tile;
  // Pools both kinds and all tiles under the bare name, as the summary's operations do, whereas
  // the count by tile keeps the kinds apart.
  std::map<std::string, Counted> by_name;
  std::uint64_t backwards = 0;
  for (const auto& entry : report.tiles) {
    // Looked up before any sample is judged, so a tile gets its entry even if none of its samples
    // count. Repeated entries of a tile land in the same list.
    auto& on_tile = by_tile[entry.physical_tile];
    for (const auto& one : entry.samples) {
      // This test has to come first: the cycles are unsigned, and subtracting a later start from
      // an earlier end would give a huge number.
      if (one.end_cycle < one.start_cycle) {
        ++backwards;
        continue;
      }
      const std::pair<std::string, std::size_t> key{one.step.operation, one.step.kind == kCompute ? 1 : 0};
      auto found = std::find_if(on_tile.begin(), on_tile.end(), [&](const auto& op) { return op.first == key; });
      // A linear search over a vector keeps the order of first meeting, which decides ties later.
      // Inserting may move the elements, so the iterator is taken afresh from the insertion.
      if (found == on_tile.end()) found = on_tile.insert(on_tile.end(), {key, {}});
      ++found->second.samples;
      found->second.busy += one.end_cycle - one.start_cycle;
      ++by_name[key.first].samples;
      by_name[key.first].busy += one.end_cycle - one.start_cycle;
    }
  }
  EXPECT_EQ(summary.backwards, backwards);
  // The loop below walks the summary's tiles and the map side by side. Equal sizes keep the
  // iterator from running past the end, and the map's rising keys match the summary's order by
  // number.
  ASSERT_EQ(summary.tiles.size(), by_tile.size());
  auto tile = summary.tiles.begin();
  for (const auto& [physical, on_tile] : by_tile) {
    ASSERT_EQ(tile->physical, physical);
    for (std::size_t kind = 0; kind < kKinds; ++kind) {
      std::uint64_t busy = 0;
      const std::pair<std::pair<std::string, std::size_t>, Counted>* top = nullptr;
      for (const auto& op : on_tile) {
        if (op.first.second != kind) continue;
        busy += op.second.busy;
        // Strictly greater, so among equals the operation met first stays on top. Tile 34 shows
        // it: ld and broadcast_operands both have 5 compute cycles, and ld, which ran first, is
        // expected.
        if (top == nullptr || op.second.busy > top->second.busy) top = &op;
      }
      EXPECT_EQ(tile->busy[kind], busy) << "tile " << physical << ", kind " << kind;
      // A tile without a counted sample of this kind must have an empty name and zero cycles.
      EXPECT_EQ(tile->top_operation[kind], top == nullptr ? "" : top->first.first)
          << "tile " << physical << ", kind " << kind;
      EXPECT_EQ(tile->top_operation_cycles[kind], top == nullptr ? 0 : top->second.busy);
    }
    ++tile;
  }
  ASSERT_EQ(summary.operations.size(), by_name.size());
  // Looked up by name, so the order of the operations is not checked here. A name the count has
  // not met makes the lookup throw, which fails the test.
  for (const OperationFigures& op : summary.operations) {
    EXPECT_EQ(op.samples, by_name.at(op.name).samples) << op.name;
    EXPECT_EQ(op.busy, by_name.at(op.name).busy) << op.name;
  }
}

// Tiles numbered beyond any card are grouped as card tiles are: each once,
// by number, the entries of a repeated tile summed in file order.
TEST(Summary, TilesBeyondAnyCardGroupTheSame) {
  ProfileReport report = hand_made();
  // Shifts all the numbers alike, so tile 0 becomes 100000 and tile 64 becomes 100064 in both of
  // its entries. The order stays the same, which lets the loop below compare the two summaries
  // index by index.
  for (auto& entry : report.tiles) entry.physical_tile += 100'000;
  const Summary summary = summarize(report, TileNames::k410());
  const ProfileReport card_report = hand_made();
  const Summary card = summarize(card_report, TileNames::k410());
  ASSERT_EQ(summary.tiles.size(), card.tiles.size());
  for (std::size_t i = 0; i < card.tiles.size(); ++i) {
    EXPECT_EQ(summary.tiles[i].physical, card.tiles[i].physical + 100'000);
    // Even the tiles that had a logical number before the shift have none now.
    EXPECT_EQ(summary.tiles[i].logical, std::nullopt);
    EXPECT_EQ(summary.tiles[i].busy, card.tiles[i].busy);
    EXPECT_EQ(summary.tiles[i].top_operation, card.tiles[i].top_operation);
  }
  // The totals do not depend on tile numbers, so the shift must leave them as they were.
  EXPECT_EQ(summary.busy, card.busy);
  EXPECT_EQ(summary.operations.size(), card.operations.size());
}

TEST(Summary, EmptyProfileWithoutClock) {
  const ProfileReport report{0, {}};
  const Summary summary = summarize(report, TileNames::k410());
  EXPECT_EQ(summary.span(), 0u);
  // With no clock there is no time at all, rather than zero or a division by zero. The share, with
  // no span and no tiles to divide by, is plain zero instead.
  EXPECT_EQ(summary.microseconds(10), std::nullopt);
  EXPECT_EQ(summary.share(kExchange), 0.0);
  EXPECT_NE(summary_text(summary).find("span: 0 cycles, no time without a clock"), std::string::npos);
  const Json json = parse_json(summary_json(summary));
  EXPECT_EQ(json["span"]["microseconds"].type, Json::Type::Null);
  EXPECT_TRUE(json["operations"].items.empty());
  EXPECT_TRUE(json["busiest_tiles"].items.empty());
}

TEST(Summary, TextForPeople) {
  const ProfileReport report = hand_made();
  // Pins the whole layout, so a change of wording or column width shows up here. The shares are 62
  // / 480 = 12.9% and 90 / 480 = 18.75%, written as 18.8%. Row and position come from 64 tiles to
  // a row, even off the card: 5000 = 78 * 64 + 8. With just four tiles, the idlest list is the
  // busiest one reversed.
  EXPECT_EQ(summary_text(summarize(report, TileNames::k410())),
            "schema version: 1\n"
            "clock: 4000000 Hz\n"
            "tiles: 5\n"
            "samples: 7\n"
            "span: 120 cycles, 30.000 us (cycle 0 to 120)\n"
            "samples with end_cycle before start_cycle: 1 (left out of every other figure)\n"
            "\n"
            "busy cycles by kind (share: of the span times 4 tiles):\n"
            "  kind      busy cycles  share\n"
            "  exchange           62  12.9%\n"
            "  compute            90  18.8%\n"
            "\n"
            "operations, most busy cycles first:\n"
            "  operation  samples  busy cycles\n"
            "  \"mul\"            2           70\n"
            "  \"load\"           3           62\n"
            "  \"sum\"            1           20\n"
            "\n"
            "busiest tiles:\n"
            "  logical  physical  row  position  exchange  compute  busy cycles\n"
            "  2              64    1         0        20       70           90\n"
            "  0               0    0         0        40       20           60\n"
            "  -            5000   78         8         2        0            2\n"
            "  90              1    0         1         0        0            0\n"
            "\n"
            "idlest tiles:\n"
            "  logical  physical  row  position  exchange  compute  busy cycles\n"
            "  90              1    0         1         0        0            0\n"
            "  -            5000   78         8         2        0            2\n"
            "  0               0    0         0        40       20           60\n"
            "  2              64    1         0        20       70           90\n");
}

TEST(Summary, JsonForMachines) {
  const ProfileReport report = hand_made();
  const std::string text = summary_json(summarize(report, TileNames::k410()));
  ASSERT_EQ(text.back(), '\n');
  // The first line break is also the last character, so the whole document sits on one line.
  ASSERT_EQ(text.find('\n'), text.size() - 1) << "one line";
  const Json json = parse_json(text);
  // Comparing the text of a number checks the digits as written, so a count must come out as 120
  // and not as 120.0.
  EXPECT_EQ(json["schema_version"].text, "1");
  EXPECT_EQ(json["clock_hz"].text, "4000000");
  EXPECT_EQ(json["tiles"].text, "5");
  EXPECT_EQ(json["samples"].text, "7");
  EXPECT_EQ(json["end_before_start"].text, "1");
  EXPECT_EQ(json["span"]["cycles"].text, "120");
  EXPECT_EQ(json["span"]["microseconds"].number, 30.0);
  EXPECT_EQ(json["busy"]["exchange"]["cycles"].text, "62");
  EXPECT_EQ(json["busy"]["compute"]["cycles"].text, "90");
  EXPECT_NEAR(json["busy"]["compute"]["share"].number, 0.1875, 1e-6);
  ASSERT_EQ(json["operations"].items.size(), 3u);
  EXPECT_EQ(json["operations"].items[1]["name"].text, "load");
  EXPECT_EQ(json["operations"].items[1]["samples"].text, "3");
  EXPECT_EQ(json["operations"].items[1]["busy_cycles"].text, "62");
  const Json& busiest = json["busiest_tiles"].items.at(0);
  EXPECT_EQ(busiest["logical"].text, "2");
  EXPECT_EQ(busiest["physical"].text, "64");
  EXPECT_EQ(busiest["row"].text, "1");
  EXPECT_EQ(busiest["position"].text, "0");
  EXPECT_EQ(busiest["busy_cycles"].text, "90");
  // The second idlest tile is 5000 with 2 cycles, after tile 1 with none. It has no logical
  // number, which the JSON gives as null where the text has a dash.
  EXPECT_EQ(json["idlest_tiles"].items.at(1)["logical"].type, Json::Type::Null);
}

// Names come from the file: whatever they hold, the JSON stays valid and
// gives the name back, and the text shows control bytes escaped.
TEST(Summary, OperationNamesAreEscaped) {
  // Holds quotes, a backslash, markup characters, control bytes, a terminal colour sequence and a
  // two-byte letter. The space after \x7f is needed: a hex escape takes as many hex digits as
  // follow, and c, a and f are hex digits.
  const std::string name = "a\"b\\c<d>&e\n\t\x01\x1b[31m\x7f caf\xc3\xa9";
  const ProfileReport report{1000, {{0, {sample(name, kCompute, 0, 5)}}}};
  const Summary summary = summarize(report, TileNames::k410());
  EXPECT_EQ(parse_json(summary_json(summary))["operations"].items.at(0)["name"].text, name);
  const std::string text = summary_text(summary);
  // Control bytes appear as short escapes or as their hex value in braces, while the markup
  // characters and the accented letter pass through unchanged.
  EXPECT_NE(text.find("\"a\\\"b\\\\c<d>&e\\n\\t\\u{1}\\u{1b}[31m\\u{7f} caf\xc3\xa9\""), std::string::npos) << text;
  // A raw escape byte would let a name from the file change the colours of the terminal that shows
  // the text.
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace vrk::profile
