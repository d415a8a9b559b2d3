/*
 * Compares helper functions of the scenario tests with literal expected values: tiles drawn from
 * seeds, seed text, tile translation, profile file names and the verdict on a profile report.
 * Failures arrive as harness::TestFailure and are compared by their exact message, so rewording
 * one breaks a test here. The report cases share one route: passing_profile() builds a good
 * report, a case changes it, and check_message() turns the outcome into a string that is empty
 * when the checks passed.
 */
#include "vrk/runtime/scenario.h"

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "vrk/harness.h"
#include "vrk/testing/scratch_folder.h"
#include "vrk/testing/text.h"

namespace vrk::e2e {
namespace {

// The generator itself is pinned by the base library's tests; these are the
// tile sets the randomized host test draws with it.
TEST(DrawTiles, SeededTileListsAreFixed) {
  // Each list is in ascending order without repeats, eight tiles per seed, so a change in how
  // tiles are drawn or sorted shows up here.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0x243f6a8885a308d3, "34,71,144,956,1104,1157,1243,1300"},
      {0x13198a2e03707344, "11,19,108,451,536,647,846,958"},
      {0xa4093822299f31d0, "19,82,416,602,829,893,1065,1187"},
  };
  for (const auto& [seed, list] : cases) EXPECT_EQ(tile_list(draw_tiles(seed, 8)), list) << hex(seed);
}

TEST(SeedText, HexAndDecimalForms) {
  EXPECT_EQ(hex(0x56524b2d53544143), "0x56524b2d53544143");
  // Leading zeros are not printed: this seed gives 15 hex digits, not 16.
  EXPECT_EQ(hex(0x0bb67ae8584caa73), "0xbb67ae8584caa73");
  EXPECT_EQ(hex(0), "0x0");
  // The value lies above the signed 64-bit maximum, 9223372036854775807, so the decimal form has
  // to come from the unsigned overload.
  EXPECT_EQ(std::to_string(std::uint64_t{0xbb67ae8584caa73b}), "13503953896175478587");
}

TEST(EndpointFieldTiles, TranslateToTheKnownLogicalList) {
  const std::vector<std::uint16_t> physical = endpoint_field_tiles();
  // Fatal, because physical[64] and back() below rely on the length.
  ASSERT_EQ(physical.size(), 86u);
  EXPECT_EQ(physical[64], 81);
  EXPECT_EQ(physical.back(), 1425);
  const exchange::Topology topology = exchange::Topology::k410();
  std::vector<std::uint16_t> logical;
  logical.reserve(physical.size());
  for (const std::uint16_t tile : physical) logical.push_back(logical_tile_of(topology, tile));
  const std::string text = tile_list(logical);
  // The first 64 entries are 16 groups of four, each group 92 above the one before (0,90,1,91,
  // then 92,182,93,183); the other 22 run down by twos from 456 to 414. Order matters:
  // physical[64], tile 81, is logical 456.
  EXPECT_EQ(text,
            "0,90,1,91,92,182,93,183,184,274,185,275,276,366,277,367,368,458,369,459,460,550,461,551,552,642,553,643,"
            "644,734,645,735,736,826,737,827,828,918,829,919,920,1010,921,1011,1012,1102,1013,1103,1104,1194,1105,"
            "1195,1196,1286,1197,1287,1288,1378,1289,1379,1380,1470,1381,1471,456,454,452,450,448,446,444,442,440,438,"
            "436,434,432,430,428,426,424,422,420,418,416,414");
  // 86 numbers with 272 digits between them and 85 commas make 357 characters.
  EXPECT_EQ(text.size(), 357u);
}

TEST(EndpointFieldTiles, MissingTileFailsWithTheTopologyOrSearchMessage) {
  exchange::Topology short_table;
  // The table ends before tile 9 is found, so the message names logical tile 2, the first index
  // past the two entries, and not the tile asked for.
  short_table.logical_to_physical = {5, 6};
  try {
    logical_tile_of(short_table, 9);
    // Without this, a lookup that returned normally would let the test pass unnoticed.
    ADD_FAILURE();
  } catch (const harness::TestFailure& failure) {
    EXPECT_EQ(failure.message(), "look up physical tile: Tile(2)");
  }
  const exchange::Topology card = exchange::Topology::k410();
  try {
    // A full table is searched to its end here, which gives the other message.
    logical_tile_of(card, 1472);
    ADD_FAILURE();
  } catch (const harness::TestFailure& failure) {
    EXPECT_EQ(failure.message(), "physical K410 tile must have a logical tile");
  }
}

TEST(GemmProfilePath, JoinsTheTemporaryDirectoryOnce) {
  const std::pair<std::optional<std::string_view>, const char*> cases[] = {
      {std::nullopt, "/tmp/vrk-stack-gemm-profile-77.capnp"},
      {"/var/tmp/", "/var/tmp/vrk-stack-gemm-profile-77.capnp"},
      {"/var/tmp", "/var/tmp/vrk-stack-gemm-profile-77.capnp"},
      {"", "vrk-stack-gemm-profile-77.capnp"},
      {"relative dir", "relative dir/vrk-stack-gemm-profile-77.capnp"},
  };
  // An unset directory falls back to /tmp, while an empty one yields a bare relative name; a
  // trailing slash is not doubled.
  for (const auto& [dir, path] : cases) {
    EXPECT_EQ(gemm_profile_path(dir, 77), path) << dir.value_or("(unset)");
  }
}

// A kept profile takes the first free "-kept-<n>" name beside it and never
// replaces one that is taken; with nothing at the path, nothing moves.
TEST(KeepProfile, MovesTheFileToAFreshNameBesideIt) {
  testing::ScratchFolder dir;
  const std::string path = gemm_profile_path(dir.path(), 77);
  // Takes the first candidate name, so the move has to go on to "-kept-2".
  testing::write_file(dir / "vrk-stack-gemm-profile-77-kept-1.capnp", "an earlier run's");
  testing::write_file(path, "this run's");
  const Result<std::string, int> kept = keep_profile(path);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, dir / "vrk-stack-gemm-profile-77-kept-2.capnp");
  EXPECT_EQ(testing::file_text(*kept), "this run's");
  EXPECT_EQ(testing::file_text(dir / "vrk-stack-gemm-profile-77-kept-1.capnp"), "an earlier run's");
  // Two names, not three: the profile was moved, so nothing is left at its old path.
  EXPECT_EQ(dir.names().size(), 2u);

  // The first call emptied this path, so a second one reports ENOENT and must leave the folder as
  // it was.
  const Result<std::string, int> missing = keep_profile(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
  EXPECT_EQ(dir.names().size(), 2u);
}

// A report that passes every check: 1472 tiles with one compute sample each,
// and one exchange sample on the last tile.
package::ProfileReport passing_profile() {
  package::ProfileReport profile;
  profile.clock_hz = 1'330'000'000;
  for (std::uint32_t tile = 0; tile < 1472; ++tile) {
    package::TileProfile entry;
    entry.physical_tile = tile;
    package::CycleSample sample;
    sample.step.kind = package::ProfileStepKind::Compute;
    entry.samples.push_back(sample);
    profile.tiles.push_back(std::move(entry));
  }
  // Turns the last tile's only sample from compute to exchange, leaving 1471 tiles that compute
  // and one that exchanges.
  profile.tiles.back().samples.back().step.kind = package::ProfileStepKind::Exchange;
  // The sample ends before it starts; since the unchanged report passes, the checks do not depend
  // on the order of the cycles.
  profile.tiles.back().samples.back().start_cycle = 10;
  profile.tiles.back().samples.back().end_cycle = 5;
  return profile;
}

// Other exception types are not caught and fail the running test.
std::string check_message(const package::ProfileReport& profile) {
  try {
    check_gemm_profile(profile);
  } catch (const harness::TestFailure& failure) {
    return failure.message();
  }
  return "";
}

TEST(GemmProfileChecks, FirstFailingCheckGivesItsAssertion) {
  using Kind = package::ProfileStepKind;
  // The line breaks and indentation are part of the expected message.
  const std::string any_exchange =
      "assertion failed: profile.tiles.iter().any(|tile|\n        {\n            tile.samples.iter().any(|sample|\n"
      "                    sample.step.kind == vrk_package::ProfileStepKind::Exchange)\n        })";
  const std::string any_compute =
      "assertion failed: profile.tiles.iter().any(|tile|\n        {\n            tile.samples.iter().any(|sample|\n"
      "                    sample.step.kind == vrk_package::ProfileStepKind::Compute)\n        })";
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(package::ProfileReport&);
    std::string message;
  };
  const Case cases[] = {
      {"passing", [](package::ProfileReport&) {}, ""},
      {"1471 tiles", [](package::ProfileReport& p) { p.tiles.pop_back(); },
       "assertion `left == right` failed\n  left: 1471\n right: 1472"},
      {"1473 tiles, zero clock",
       [](package::ProfileReport& p) {
         // Two faults at once: the tile count is reported, which fixes that it is checked before
         // the clock.
         p.tiles.push_back(p.tiles[0]);
         p.clock_hz = 0;
       },
       "assertion `left == right` failed\n  left: 1473\n right: 1472"},
      {"zero clock", [](package::ProfileReport& p) { p.clock_hz = 0; }, "assertion failed: profile.clock_hz > 0"},
      {"a middle tile without samples", [](package::ProfileReport& p) { p.tiles[700].samples.clear(); },
       "assertion failed: profile.tiles.iter().all(|tile| !tile.samples.is_empty())"},
      {"compute only", [](package::ProfileReport& p) { p.tiles.back().samples.back().step.kind = Kind::Compute; },
       any_exchange},
      {"exchange only",
       [](package::ProfileReport& p) {
         // With every sample an exchange, the exchange check passes and the compute check is the
         // one to fail.
         for (auto& tile : p.tiles) tile.samples[0].step.kind = Kind::Exchange;
       },
       any_compute},
      {"exchange on the last tile, compute on the first only",
       [](package::ProfileReport& p) {
         for (auto& tile : p.tiles) tile.samples[0].step.kind = Kind::Exchange;
         // The two kinds may sit on different tiles; one sample of each anywhere in the report is
         // enough.
         p.tiles.front().samples[0].step.kind = Kind::Compute;
       },
       ""},
  };
  for (const Case& c : cases) {
    package::ProfileReport profile = passing_profile();
    // Works on a fresh report each time, so no change carries over into the next case.
    c.change(profile);
    EXPECT_EQ(check_message(profile), c.message) << c.what;
  }
}

}  // namespace
}  // namespace vrk::e2e
