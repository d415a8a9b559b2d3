// The heat map: its scale and geometry, a well-formed standalone document,
// and the picture rsvg-convert draws from it, each panel on its own scale
// with its own legend.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "profile_checks.h"
#include "vrk/profile.h"
#include "vrk/testing/scratch_folder.h"
#include "vrk/testing/text.h"
#include "vrk/testing/xml.h"

namespace vrk::profile {
namespace {

using package::ProfileReport;
using package::ProfileStepKind;
using package::testing::sample;
using testing::Picture;
using vrk::testing::ScratchFolder;

constexpr Rgb kWhite{0xff, 0xff, 0xff};

// Each panel's scale spans its own values: linear within a decade,
// logarithmic from the least beyond it, and from 0, where a tile has none,
// one colour stop below the least above 0.
TEST(Heatmap, ScaleSpansThePanelsOwnValues) {
  const struct {
    std::uint64_t least, least_above_zero, most;
    bool logarithmic;
    std::vector<std::pair<std::uint64_t, double>> positions;
  } cases[] = {
      {300, 300, 728, false, {{300, 0}, {514, 0.5}, {728, 1}, {100, 0}, {5000, 1}}},
      {30, 30, 300, false, {{30, 0}, {165, 0.5}, {300, 1}}},  // exactly a decade
      {30, 30, 301, true, {{30, 0}, {301, 1}}},
      {100, 100, 100'000, true, {{100, 0}, {1000, 1.0 / 3}, {10'000, 2.0 / 3}, {100'000, 1}}},
      {0, 300, 728, false, {{0, 0}, {364, 0.5}, {728, 1}}},
      {0, 10, 10'000, true, {{0, 0}, {10, 0.125}, {100, 0.125 + 0.875 / 3}, {10'000, 1}}},
      {0, 0, 0, false, {{0, 0}, {5, 0}}},
      {700, 700, 700, false, {{700, 1}, {0, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.least) + ".." + std::to_string(c.most));
    const HeatScale scale(c.least, c.least_above_zero, c.most);
    EXPECT_EQ(scale.logarithmic(), c.logarithmic);
    for (const auto& [cycles, position] : c.positions) EXPECT_NEAR(scale.position(cycles), position, 1e-12) << cycles;
  }

  EXPECT_EQ(scale_colour(0), (Rgb{0x44, 0x01, 0x54}));
  EXPECT_EQ(scale_colour(1), (Rgb{0xfd, 0xe7, 0x25}));
  EXPECT_EQ(scale_colour(-3), scale_colour(0));
  EXPECT_EQ(scale_colour(7), scale_colour(1));
  // Brighter with every step up the scale.
  const auto lightness = [](Rgb c) { return 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b; };
  for (int step = 1; step <= 100; ++step) {
    EXPECT_GE(lightness(scale_colour(step / 100.0)), lightness(scale_colour((step - 1) / 100.0))) << step;
  }
  EXPECT_EQ(hex_colour({0x0a, 0xbc, 0xff}), "#0abcff");
}

// The legend's ticks: the least, then round values a reader can use, their
// labels apart on the bar.
TEST(Heatmap, TicksAReaderCanUse) {
  const auto labels = [](const HeatScale& scale) {
    std::vector<std::string> out;
    for (const auto& tick : scale.ticks(HeatmapLayout::kLegendWidth)) out.push_back(tick.label);
    return out;
  };
  using Labels = std::vector<std::string>;
  EXPECT_EQ(labels(HeatScale(300, 300, 728)), (Labels{"300", "400", "500", "600", "700"}));
  EXPECT_EQ(labels(HeatScale(0, 1, 9)), (Labels{"0", "2", "4", "6", "8"}));
  EXPECT_EQ(labels(HeatScale(566, 566, 356'776)),
            (Labels{"566", "1k", "2k", "5k", "10k", "20k", "50k", "100k", "200k"}));
  EXPECT_EQ(labels(HeatScale(3, 3, 40'000'000'000)),
            (Labels{"3", "10", "100", "1k", "10k", "100k", "1M", "10M", "100M", "1G", "10G"}));
  EXPECT_EQ(labels(HeatScale(0, 0, 0)), (Labels{"0"}));
  EXPECT_EQ(labels(HeatScale(42, 42, 42)), (Labels{"42"}));
  // From 0 the log starts at the least above 0.
  const Labels from_zero = labels(HeatScale(0, 37, 4997));
  ASSERT_GE(from_zero.size(), 4u);
  EXPECT_EQ(from_zero[0], "0");
  EXPECT_EQ(from_zero[1], "37");
  // However far the values reach, labels never crowd: 40 pixels apart.
  for (const auto& scale : {HeatScale(1, 1, 2), HeatScale(1, 1, 11), HeatScale(999, 999, 1001), HeatScale(0, 1, 10),
                            HeatScale(1, 1, std::numeric_limits<std::uint64_t>::max())}) {
    int last = -1000;
    for (const auto& tick : scale.ticks(HeatmapLayout::kLegendWidth)) {
      const int x = static_cast<int>(std::lround(scale.position(tick.cycles) * HeatmapLayout::kLegendWidth));
      EXPECT_GE(x - last, 40) << tick.label;
      last = x;
    }
  }
  const struct {
    std::uint64_t cycles;
    const char* label;
  } cases[] = {{0, "0"}, {300, "300"}, {1500, "1500"}, {2000, "2k"}, {1'500'000, "1500k"}, {50'000'000, "50M"}};
  for (const auto& c : cases) EXPECT_EQ(cycles_label(c.cycles), c.label);
}

TEST(Heatmap, DecadeLabels) {
  const struct {
    int exponent;
    const char* label;
  } cases[] = {{1, "10"},   {2, "100"}, {3, "1k"},  {4, "10k"},   {5, "100k"}, {6, "1M"},  {9, "1G"},
               {10, "10G"}, {12, "1T"}, {15, "1P"}, {17, "100P"}, {18, "1E"},  {19, "10E"}};
  for (const auto& c : cases) EXPECT_EQ(decade_label(c.exponent), c.label) << c.exponent;
}

TEST(Heatmap, CellsSitWhereTheCardHasThem) {
  using Layout = HeatmapLayout;
  const struct {
    ProfileStepKind panel;
    std::uint32_t physical;
    int x, y;
  } cases[] = {
      {ProfileStepKind::Exchange, 0, Layout::kLeft, Layout::kTop},
      {ProfileStepKind::Exchange, 63, Layout::kLeft + 63 * Layout::kPitch, Layout::kTop},
      {ProfileStepKind::Exchange, 64, Layout::kLeft, Layout::kTop + Layout::kPitch},
      {ProfileStepKind::Exchange, 1471, Layout::kLeft + 63 * Layout::kPitch, Layout::kTop + 22 * Layout::kPitch},
      {ProfileStepKind::Compute, 0, Layout::kLeft, Layout::kTop + Layout::kPanelHeight + Layout::kPanelGap},
  };
  for (const auto& c : cases) {
    const auto at = Layout::cell(c.panel, c.physical);
    EXPECT_EQ(at.x, c.x) << c.physical;
    EXPECT_EQ(at.y, c.y) << c.physical;
  }
  // Each legend, with its words above the bar and its labels below, sits
  // between its panel's last row and the next panel's titles (the 56
  // pixels above its cells), inside the picture.
  for (const auto panel : {ProfileStepKind::Exchange, ProfileStepKind::Compute}) {
    const auto last = Layout::cell(panel, 1471);
    const auto legend = Layout::legend(panel);
    EXPECT_LE(last.x + Layout::kCell, Layout::kWidth);
    EXPECT_GE(legend.y - 20, last.y + Layout::kCell);
    EXPECT_LE(legend.y + Layout::kLegendHeight + 30, Layout::kHeight);
  }
  EXPECT_LE(Layout::legend(ProfileStepKind::Exchange).y + Layout::kLegendHeight + 30,
            Layout::cell(ProfileStepKind::Compute, 0).y - 56);
  EXPECT_GE(Layout::cell(ProfileStepKind::Exchange, 0).y - 56, 40);  // below the caption
}

// Every card tile but a few, busy cycles spread over orders of magnitude,
// the busiest tile in compute; operation names full of XML specials.
ProfileReport card_profile() {
  ProfileReport report{1'330'000'000, {}};
  for (std::uint32_t physical = 0; physical < exchange::kTileCount; ++physical) {
    if (physical % 97 == 5) continue;  // left out
    auto& tile = report.tiles.emplace_back();
    tile.physical_tile = physical;
    const std::uint32_t exchange_cycles = (physical * 37) % 5000;
    const std::uint32_t compute_cycles = physical == 700 ? 90000 : (physical * 13) % 800;
    tile.samples.push_back(sample("<load> & \"go\"\x01]]>", ProfileStepKind::Exchange, 0, exchange_cycles));
    // U+FFFF: UTF-8 the reader accepts and XML forbids.
    tile.samples.push_back(sample("mul'<\xEF\xBF\xBF", ProfileStepKind::Compute, 10, 10 + compute_cycles));
  }
  return report;
}

TEST(Heatmap, IsAStandaloneWellFormedDocument) {
  const ProfileReport report = card_profile();
  const std::string svg = heatmap_svg(summarize(report, TileNames::k410()), TileNames::k410());
  EXPECT_EQ(vrk::testing::xml_faults(svg), "");
  EXPECT_EQ(svg.find("<script"), std::string::npos);
  EXPECT_EQ(svg.find("href"), std::string::npos);
  EXPECT_EQ(svg.find("url(http"), std::string::npos);
  // Each cell has its tooltip with both numbers and its cycles.
  EXPECT_EQ(vrk::testing::occurrences(svg, "<title>tile "), static_cast<int>(2 * exchange::kTileCount));
  EXPECT_NE(svg.find("<title>tile 255, physical 651 (row 10, position 11)\ncompute: "), std::string::npos);
  EXPECT_NE(svg.find("most: &lt;load&gt; &amp; \"go\"\xEF\xBF\xBD]]&gt; ("), std::string::npos);
  EXPECT_NE(svg.find("most: mul'&lt;\xEF\xBF\xBD ("), std::string::npos);
}

// Every cell in the colour of its busy cycles on its own panel's scale:
// exchange spans 0 to 4,997 cycles (tile 1081) and compute 0 to 90,000,
// both logarithmic from 0, so each panel's busiest cell has the top colour.
// A tile listed without samples is drawn as such, in both panels.
TEST(Heatmap, RendersEachPanelOnItsOwnScale) {
  ProfileReport report = card_profile();
  report.tiles[100].samples.clear();  // physical 101
  const Summary summary = summarize(report, TileNames::k410());
  ScratchFolder scratch;
  const std::string svg = heatmap_svg(summary, TileNames::k410());
  const Picture picture = testing::render(svg);
  ASSERT_EQ(picture.width, HeatmapLayout::kWidth);
  ASSERT_EQ(picture.height, HeatmapLayout::kHeight);

  std::vector<const TileFigures*> tiles(exchange::kTileCount, nullptr);
  for (const TileFigures& tile : summary.tiles) tiles[tile.physical] = &tile;
  const std::uint64_t most[] = {4997, 90000};
  for (const auto panel : {ProfileStepKind::Exchange, ProfileStepKind::Compute}) {
    const auto kind = static_cast<std::size_t>(panel);
    const HeatScale scale = testing::panel_scale(summary, panel);
    EXPECT_EQ(scale.least(), 0u);
    EXPECT_EQ(scale.most(), most[kind]);
    EXPECT_TRUE(scale.logarithmic());
    for (std::uint32_t physical = 0; physical < exchange::kTileCount; ++physical) {
      const auto corner = HeatmapLayout::cell(panel, physical);
      const Rgb want = tiles[physical] == nullptr      ? kAbsentColour
                       : tiles[physical]->samples == 0 ? kNoSamplesColour
                                                       : scale_colour(scale.position(tiles[physical]->busy[kind]));
      const int middle = HeatmapLayout::kCell / 2;
      ASSERT_EQ(picture.at(corner.x + middle, corner.y + middle), want) << "physical " << physical;
      // The gaps between cells show the background: the grid is visible.
      ASSERT_EQ(picture.at(corner.x + HeatmapLayout::kCell, corner.y + middle), kWhite) << physical;
      ASSERT_EQ(picture.at(corner.x + middle, corner.y + HeatmapLayout::kCell), kWhite) << physical;
    }
    testing::require_legend(svg, picture, panel, scale);
    const auto empty = HeatmapLayout::cell(panel, 101);
    EXPECT_EQ(picture.at(empty.x + 7, empty.y + 7), kNoSamplesColour);
    EXPECT_NE(kNoSamplesColour, scale_colour(0));
  }
  for (const auto& [panel, physical] :
       {std::pair{ProfileStepKind::Exchange, 1081u}, std::pair{ProfileStepKind::Compute, 700u}}) {
    const auto busiest = HeatmapLayout::cell(panel, physical);
    EXPECT_EQ(picture.at(busiest.x + 7, busiest.y + 7), scale_colour(1)) << physical;
  }
  // Both keys are in the legend, each with its colour.
  for (const auto& [key, colour] :
       {std::pair{"not in the profile", kAbsentColour}, std::pair{"no samples", kNoSamplesColour}}) {
    EXPECT_NE(svg.find(">" + std::string(key) + "</text>"), std::string::npos) << key;
    EXPECT_NE(svg.find("fill=\"" + hex_colour(colour) + "\"/><text"), std::string::npos) << key;
  }
  EXPECT_NE(svg.find("<title>tile " + std::to_string(*TileNames::k410().logical(101)) +
                     ", physical 101 (row 1, position 37)\nno samples</title>"),
            std::string::npos);
}

// A panel whose values lie within a decade is drawn linear over them: the
// GEMM runner's compute panel, 300 to 728 cycles, takes the whole scale,
// and a tile without samples does not pull its bottom to 0.
TEST(Heatmap, APanelWithinADecadeIsLinear) {
  ProfileReport report{1'000'000, {}};
  for (std::uint32_t physical = 0; physical < 64; ++physical) {
    auto& tile = report.tiles.emplace_back();
    tile.physical_tile = physical;
    if (physical == 9) continue;  // no samples
    tile.samples.push_back(sample("mul", ProfileStepKind::Compute, 0, physical < 32 ? 300 : 728));
  }
  const Summary summary = summarize(report, TileNames::k410());
  const std::string svg = heatmap_svg(summary, TileNames::k410());
  const HeatScale scale = testing::panel_scale(summary, ProfileStepKind::Compute);
  EXPECT_EQ(scale.least(), 300u);
  EXPECT_FALSE(scale.logarithmic());
  ScratchFolder scratch;
  const Picture picture = testing::render(svg);
  testing::require_legend(svg, picture, ProfileStepKind::Compute, scale);
  const auto low = HeatmapLayout::cell(ProfileStepKind::Compute, 0);
  const auto high = HeatmapLayout::cell(ProfileStepKind::Compute, 40);
  const auto empty = HeatmapLayout::cell(ProfileStepKind::Compute, 9);
  EXPECT_EQ(picture.at(low.x + 7, low.y + 7), scale_colour(0));
  EXPECT_EQ(picture.at(high.x + 7, high.y + 7), scale_colour(1));
  EXPECT_EQ(picture.at(empty.x + 7, empty.y + 7), kNoSamplesColour);
}

// A panel with no busy cycles at all says so, and its cells take the
// bottom colour rather than dividing by nothing.
TEST(Heatmap, APanelWithoutBusyCycles) {
  const ProfileReport report{1'000'000, {{5, {sample("load", ProfileStepKind::Exchange, 0, 300)}}}};
  const std::string svg = heatmap_svg(summarize(report, TileNames::k410()), TileNames::k410());
  EXPECT_EQ(testing::legend_of(svg, ProfileStepKind::Compute).maximum, "no busy cycles");
  EXPECT_EQ(testing::legend_of(svg, ProfileStepKind::Compute).ticks.size(), 1u);
  EXPECT_EQ(testing::legend_of(svg, ProfileStepKind::Exchange).maximum, "busiest tile: 300 cycles");
  ScratchFolder scratch;
  const Picture picture = testing::render(svg);
  const auto cell = HeatmapLayout::cell(ProfileStepKind::Compute, 5);
  EXPECT_EQ(picture.at(cell.x + 7, cell.y + 7), scale_colour(0));
}

}  // namespace
}  // namespace vrk::profile
