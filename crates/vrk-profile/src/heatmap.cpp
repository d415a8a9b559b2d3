// The heat map: the card as laid out physically, one cell per tile in each
// of two panels, each panel coloured on a scale of its own and followed by
// its legend.
#include <algorithm>
#include <array>
#include <cmath>

#include "text.h"
#include "vrk/base/escape.h"
#include "vrk/profile.h"

namespace vrk::profile {
namespace {

using package::ProfileStepKind;
using Layout = HeatmapLayout;

// A sequential scale from dark violet through blue and green to yellow,
// even in lightness, so that more cycles always read as brighter.
constexpr Rgb kStops[] = {{0x44, 0x01, 0x54}, {0x47, 0x2d, 0x7b}, {0x3b, 0x52, 0x8b},
                          {0x2c, 0x72, 0x8e}, {0x21, 0x91, 0x8c}, {0x28, 0xae, 0x80},
                          {0x5e, 0xc9, 0x62}, {0xad, 0xdc, 0x30}, {0xfd, 0xe7, 0x25}};
constexpr std::size_t kStopCount = sizeof kStops / sizeof kStops[0];
constexpr ProfileStepKind kPanels[] = {ProfileStepKind::Exchange, ProfileStepKind::Compute};
int panel_top(ProfileStepKind panel) {
  return Layout::kTop + (panel == ProfileStepKind::Compute ? Layout::kPanelHeight + Layout::kPanelGap : 0);
}

std::string n(std::int64_t value) { return std::to_string(value); }

}  // namespace

double scale_position(std::uint64_t cycles, std::uint64_t most) {
  if (most == 0 || cycles == 0) return 0;
  if (cycles >= most) return 1;
  return std::log1p(static_cast<double>(cycles)) / std::log1p(static_cast<double>(most));
}

HeatmapLayout::Point HeatmapLayout::cell(ProfileStepKind panel, std::uint32_t physical) {
  return {kLeft + static_cast<int>(position_of(physical)) * kPitch,
          panel_top(panel) + static_cast<int>(row_of(physical)) * kPitch};
}

HeatmapLayout::Point HeatmapLayout::legend(ProfileStepKind panel) {
  return {kLeft, panel_top(panel) + kPanelHeight + kLegendGap};
}

std::string decade_label(int exponent) {
  static constexpr char kPrefixes[] = "kMGTPE";
  if (exponent < 3) return exponent == 1 ? "10" : "100";
  const std::string leading = exponent % 3 == 0 ? "1" : exponent % 3 == 1 ? "10" : "100";
  return leading + kPrefixes[exponent / 3 - 1];
}

Rgb scale_colour(double fraction) {
  if (!(fraction > 0)) return kStops[0];
  if (fraction >= 1) return kStops[kStopCount - 1];
  const double at = fraction * (kStopCount - 1);
  const auto low = static_cast<std::size_t>(at);
  const double t = at - static_cast<double>(low);
  const auto mix = [t](std::uint8_t a, std::uint8_t b) {
    return static_cast<std::uint8_t>(std::lround(a + (b - a) * t));
  };
  const Rgb& a = kStops[low];
  const Rgb& b = kStops[low + 1];
  return {mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b)};
}

std::string hex_colour(Rgb colour) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "#";
  for (const std::uint8_t c : {colour.r, colour.g, colour.b}) {
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

namespace {

// A panel's legend: what its colours mean, the bar of its scale with a
// tick at 0 and at each decade up to `most`, `most` itself labelled over
// the bar's end, and the key of tiles the profile leaves out.
void append_legend(std::string& svg, ProfileStepKind panel, std::uint64_t most) {
  const auto bar = Layout::legend(panel);
  const int right = bar.x + Layout::kLegendWidth;
  const int below = bar.y + Layout::kLegendHeight;
  svg += "<g id=\"legend-" + std::string(kind_name(panel)) + "\">\n";
  svg += "<text x=\"" + n(bar.x) + "\" y=\"" + n(bar.y - 6) + "\">busy cycles in " + kind_name(panel) +
         " steps, logarithmic scale</text>";
  svg += "<text x=\"" + n(right) + "\" y=\"" + n(bar.y - 6) + "\" text-anchor=\"end\">" +
         (most == 0 ? std::string("no busy cycles") : "busiest tile: " + std::to_string(most) + " cycles") +
         "</text>\n";
  svg += "<rect x=\"" + n(bar.x) + "\" y=\"" + n(bar.y) + "\" width=\"" + n(Layout::kLegendWidth) + "\" height=\"" +
         n(Layout::kLegendHeight) + "\" fill=\"url(#scale)\"/>\n";
  const auto tick = [&](std::uint64_t cycles, const std::string& label, const char* anchor) {
    const int x = bar.x + static_cast<int>(std::lround(scale_position(cycles, most) * Layout::kLegendWidth));
    svg += "<rect x=\"" + n(std::min(x, right - 1)) + "\" y=\"" + n(below) + "\" width=\"1\" height=\"4\"/>";
    svg += "<text x=\"" + n(x) + "\" y=\"" + n(below + 14) + "\" text-anchor=\"" + anchor + "\">" + label + "</text>\n";
  };
  tick(0, "0", "start");
  int exponent = 1;
  for (std::uint64_t power = 10; power <= most; ++exponent) {
    tick(power, decade_label(exponent), power == most ? "end" : "middle");
    if (power > most / 10) break;
    power *= 10;
  }
  // The maximum is labelled above the bar; below it, its tick only.
  if (most > 0) {
    svg += "<rect x=\"" + n(right - 1) + "\" y=\"" + n(bar.y - 4) + "\" width=\"1\" height=\"" +
           n(Layout::kLegendHeight + 8) + "\"/>\n";
  }
  svg += "<rect x=\"" + n(right + 32) + "\" y=\"" + n(bar.y) + "\" width=\"14\" height=\"14\" fill=\"" +
         hex_colour(kAbsentColour) + "\"/>";
  svg += "<text x=\"" + n(right + 52) + "\" y=\"" + n(bar.y + 11) + "\">not in the profile</text>\n";
  svg += "</g>\n";
}

}  // namespace

int write_heatmap(const Summary& summary, const TileNames& names, const Sink& sink) {
  std::vector<const TileFigures*> by_physical(exchange::kTileCount, nullptr);
  std::size_t off_card = 0;
  std::array<std::uint64_t, kKinds> most{};
  for (const TileFigures& tile : summary.tiles) {
    if (tile.physical >= exchange::kTileCount) {
      ++off_card;
      continue;
    }
    by_physical[tile.physical] = &tile;
    for (std::size_t k = 0; k < kKinds; ++k) most[k] = std::max(most[k], tile.busy[k]);
  }

  // Written in pieces, so that the document's memory is one small buffer.
  constexpr std::size_t kChunk = std::size_t{64} * 1024;
  std::string svg;
  svg.reserve(kChunk + 4096);
  svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + n(Layout::kWidth) + "\" height=\"" +
         n(Layout::kHeight) + "\" viewBox=\"0 0 " + n(Layout::kWidth) + " " + n(Layout::kHeight) +
         "\" font-family=\"sans-serif\" font-size=\"10\" fill=\"#222222\">\n";
  svg += "<title>Busy cycles per tile</title>\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  svg += "<defs><linearGradient id=\"scale\" x1=\"0\" x2=\"1\" y1=\"0\" y2=\"0\">";
  for (std::size_t s = 0; s < kStopCount; ++s) {
    svg += "<stop offset=\"" + detail::fixed(static_cast<double>(s) / (kStopCount - 1), 3) + "\" stop-color=\"" +
           hex_colour(kStops[s]) + "\"/>";
  }
  svg += "</linearGradient></defs>\n";
  svg += "<text x=\"" + n(Layout::kLeft) +
         "\" y=\"22\" font-size=\"15\">Busy cycles per tile, laid out as on the card</text>\n";
  std::string caption = std::to_string(summary.tile_entries) + " tiles, " + std::to_string(summary.samples) +
                        " samples, span " + std::to_string(summary.span()) + " cycles";
  if (const auto us = summary.microseconds(summary.span())) caption += " (" + detail::fixed(*us, 3) + " us)";
  if (off_card > 0) caption += "; " + std::to_string(off_card) + " tiles outside the card not drawn";
  svg += "<text x=\"" + n(Layout::kLeft) + "\" y=\"38\">" + base::xml_text(caption) + "</text>\n";

  for (const ProfileStepKind panel : kPanels) {
    const std::size_t kind = static_cast<std::size_t>(panel);
    const int top = panel_top(panel);
    svg += "<g>\n<text x=\"" + n(Layout::kLeft) + "\" y=\"" + n(top - 40) +
           "\" font-size=\"13\" font-weight=\"bold\">" + kind_name(panel) + "</text>\n";
    // The axes' titles: the position above its numbers, the row turned
    // along the rows' numbers.
    svg += "<text x=\"" + n(Layout::kLeft + Layout::kPanelWidth / 2) + "\" y=\"" + n(top - 20) +
           "\" text-anchor=\"middle\">position in the row</text>\n";
    const int row_title_x = Layout::kLeft - 36;
    const int row_title_y = top + Layout::kPanelHeight / 2;
    svg += "<text x=\"" + n(row_title_x) + "\" y=\"" + n(row_title_y) +
           "\" text-anchor=\"middle\" transform=\"rotate(-90 " + n(row_title_x) + " " + n(row_title_y) +
           ")\">row</text>\n";
    for (int position = 0; position < exchange::kTilesPerRow; ++position) {
      svg += "<text x=\"" + n(Layout::kLeft + position * Layout::kPitch + Layout::kCell / 2) + "\" y=\"" + n(top - 4) +
             "\" text-anchor=\"middle\" font-size=\"8\">" + n(position) + "</text>";
    }
    svg += "\n";
    for (int row = 0; row < exchange::kRowCount; ++row) {
      svg += "<text x=\"" + n(Layout::kLeft - 6) + "\" y=\"" + n(top + row * Layout::kPitch + Layout::kCell / 2 + 3) +
             "\" text-anchor=\"end\">" + n(row) + "</text>";
    }
    svg += "\n";
    for (std::uint32_t physical = 0; physical < exchange::kTileCount; ++physical) {
      const auto corner = Layout::cell(panel, physical);
      const TileFigures* tile = by_physical[physical];
      const Rgb colour = tile == nullptr ? kAbsentColour : scale_colour(scale_position(tile->busy[kind], most[kind]));
      svg += "<rect x=\"";
      detail::append_number(svg, static_cast<std::uint64_t>(corner.x));
      svg += "\" y=\"";
      detail::append_number(svg, static_cast<std::uint64_t>(corner.y));
      svg += "\" width=\"";
      detail::append_number(svg, Layout::kCell);
      svg += "\" height=\"";
      detail::append_number(svg, Layout::kCell);
      svg += "\" fill=\"";
      svg += hex_colour(colour);
      svg += "\"><title>tile ";
      const std::optional<std::uint16_t> logical = tile == nullptr ? names.logical(physical) : tile->logical;
      svg += logical ? std::to_string(*logical) : std::string("-");
      svg += ", physical ";
      detail::append_number(svg, physical);
      svg += " (row ";
      detail::append_number(svg, row_of(physical));
      svg += ", position ";
      detail::append_number(svg, position_of(physical));
      svg += ")\n";
      if (tile == nullptr) {
        svg += "not in the profile";
      } else {
        svg += kind_name(panel);
        svg += ": ";
        detail::append_number(svg, tile->busy[kind]);
        svg += " busy cycles";
        if (tile->top_operation_cycles[kind] > 0) {
          svg += "\nmost: ";
          svg += base::xml_text(tile->top_operation[kind]);
          svg += " (";
          detail::append_number(svg, tile->top_operation_cycles[kind]);
          svg += " cycles)";
        }
      }
      svg += "</title></rect>\n";
      if (svg.size() >= kChunk) {
        if (const int error = sink(svg)) return error;
        svg.clear();
      }
    }
    svg += "</g>\n";
    append_legend(svg, panel, most[kind]);
  }
  svg += "</svg>\n";
  return sink(svg);
}

std::string heatmap_svg(const Summary& summary, const TileNames& names) {
  std::string svg;
  write_heatmap(summary, names, [&](std::string_view piece) {
    svg += piece;
    return 0;
  });
  return svg;
}

}  // namespace vrk::profile
