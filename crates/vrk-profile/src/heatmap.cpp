// The heat map: the card as laid out physically, one cell per tile in each
// of two panels, each panel coloured on a scale of its own and followed by
// its legend.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// A colour as its text, #rrggbb.
using HexColour = std::array<char, 7>;

// A short piece of text of at most N bytes, kept in N bytes so that it is
// copied without a call: the destination needs room for all N.
template <std::size_t N>
class Piece {
 public:
  Piece() = default;
  explicit Piece(std::string_view text) : size_(std::min(text.size(), N)) { text.copy(text_.data(), size_); }
  explicit Piece(std::uint64_t number) {
    char digits[20];
    *this = Piece(std::string_view(digits, static_cast<std::size_t>(detail::write_decimal(digits, number) - digits)));
  }

  // Writes the piece at `at`; returns its end.
  char* put(char* at) const {
    std::memcpy(at, text_.data(), N);
    return at + size_;
  }

 private:
  std::array<char, N> text_{};
  std::size_t size_ = 0;
};

// Writes `colour` as #rrggbb; returns the end.
char* write_hex_colour(char* at, Rgb colour) {
  static constexpr char kHex[] = "0123456789abcdef";
  at[0] = '#';
  at[1] = kHex[colour.r >> 4];
  at[2] = kHex[colour.r & 0xf];
  at[3] = kHex[colour.g >> 4];
  at[4] = kHex[colour.g & 0xf];
  at[5] = kHex[colour.b >> 4];
  at[6] = kHex[colour.b & 0xf];
  return at + 7;
}

// scale_position() with the logarithm of `most` given.
double position_on_scale(std::uint64_t cycles, std::uint64_t most, double log_most) {
  if (most == 0 || cycles == 0) return 0;
  if (cycles >= most) return 1;
  return std::log1p(static_cast<double>(cycles)) / log_most;
}

// A panel's colour scale, with the logarithm of its top taken once rather
// than for each of its cells, and the colours of recent counts kept as
// text: tiles that ran the same steps have the same counts.
class PanelScale {
 public:
  explicit PanelScale(std::uint64_t most) : most_(most), log_most_(std::log1p(static_cast<double>(most))) {}

  double position(std::uint64_t cycles) const { return position_on_scale(cycles, most_, log_most_); }

  // The colour of `cycles`, valid until the next call.
  const HexColour& colour(std::uint64_t cycles) {
    Kept& kept = kept_[cycles % kept_.size()];
    if (!kept.valid || kept.cycles != cycles) {
      kept.cycles = cycles;
      kept.valid = true;
      write_hex_colour(kept.hex.data(), scale_colour(position(cycles)));
    }
    return kept.hex;
  }

 private:
  struct Kept {
    std::uint64_t cycles = 0;
    HexColour hex{};
    bool valid = false;
  };
  std::uint64_t most_;
  double log_most_;
  // A card's tiles have a few hundred different counts.
  std::array<Kept, 256> kept_{};
};

// Operation names escaped for the cells' tooltips. A profile has a handful
// of names, repeated on every tile, so the first few are kept escaped.
class EscapedNames {
 public:
  EscapedNames() { kept_.reserve(kKept); }

  // Valid until the next call.
  std::string_view operator()(std::string_view name) {
    // Tiles hold one view of each name (see summarize): the same place is
    // the same name.
    for (const auto& [raw, escaped] : kept_) {
      if (raw.size() == name.size() && (raw.data() == name.data() || raw == name)) return escaped;
    }
    if (kept_.size() < kKept) return kept_.emplace_back(name, base::xml_text(name)).second;
    other_ = base::xml_text(name);
    return other_;
  }

 private:
  static constexpr std::size_t kKept = 16;
  std::vector<std::pair<std::string_view, std::string>> kept_;
  std::string other_;
};

}  // namespace

double scale_position(std::uint64_t cycles, std::uint64_t most) {
  return position_on_scale(cycles, most, std::log1p(static_cast<double>(most)));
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
  // Rounded half away from zero, as std::lround rounds, without its call:
  // the mix is never below 0.
  const auto mix = [t](std::uint8_t a, std::uint8_t b) {
    const double exact = a + (b - a) * t;
    const auto whole = static_cast<int>(exact);
    return static_cast<std::uint8_t>(exact - whole >= 0.5 ? whole + 1 : whole);
  };
  const Rgb& a = kStops[low];
  const Rgb& b = kStops[low + 1];
  return {mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b)};
}

std::string hex_colour(Rgb colour) {
  std::string out(7, '#');
  write_hex_colour(out.data(), colour);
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

  // Written in pieces, so that the document's memory is one small buffer:
  // the few titles and labels built as strings, the cells straight into the
  // buffer.
  detail::ChunkWriter out(sink);
  std::string svg;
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

  EscapedNames escaped;
  HexColour absent_colour{};
  write_hex_colour(absent_colour.data(), kAbsentColour);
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
    // The numbers along the axes, appended piece by piece.
    const auto number = [&svg](int value) { detail::append_number(svg, static_cast<std::uint64_t>(value)); };
    for (int position = 0; position < exchange::kTilesPerRow; ++position) {
      svg += "<text x=\"";
      number(Layout::kLeft + position * Layout::kPitch + Layout::kCell / 2);
      svg += "\" y=\"";
      number(top - 4);
      svg += "\" text-anchor=\"middle\" font-size=\"8\">";
      number(position);
      svg += "</text>";
    }
    svg += "\n";
    for (int row = 0; row < exchange::kRowCount; ++row) {
      svg += "<text x=\"";
      number(Layout::kLeft - 6);
      svg += "\" y=\"";
      number(top + row * Layout::kPitch + Layout::kCell / 2 + 3);
      svg += "\" text-anchor=\"end\">";
      number(row);
      svg += "</text>";
    }
    svg += "\n";
    if (!out.append(svg)) return out.error();
    svg.clear();

    PanelScale scale(most[kind]);
    const Piece<16> kind_text(std::string(kind_name(panel)) + ": ");
    // The numbers every row or every position shares, written once.
    std::array<Piece<8>, exchange::kTilesPerRow> xs;
    std::array<Piece<8>, exchange::kTilesPerRow> positions;
    for (std::uint32_t position = 0; position < exchange::kTilesPerRow; ++position) {
      xs[position] = Piece<8>(static_cast<std::uint64_t>(Layout::cell(panel, position).x));
      positions[position] = Piece<8>(position);
    }
    for (std::uint32_t row = 0; row < exchange::kRowCount; ++row) {
      const Piece<8> y(static_cast<std::uint64_t>(Layout::cell(panel, row * exchange::kTilesPerRow).y));
      const Piece<8> row_text(row);
      for (std::uint32_t position = 0; position < exchange::kTilesPerRow; ++position) {
        const std::uint32_t physical = row * exchange::kTilesPerRow + position;
        const TileFigures* tile = by_physical[physical];
        const bool has_top = tile != nullptr && tile->top_operation_cycles[kind] > 0;
        const std::string_view top = has_top ? escaped(tile->top_operation[kind]) : std::string_view();
        if (!out.reserve(detail::ChunkWriter::kRoom + top.size())) return out.error();
        const HexColour& colour = tile == nullptr ? absent_colour : scale.colour(tile->busy[kind]);
        const std::optional<std::uint16_t> logical = tile == nullptr ? names.logical(physical) : tile->logical;
        // Written through a local cursor, which the compiler keeps in a
        // register across the copies.
        out.write([&](char* at) {
          using detail::put;
          using detail::write_decimal;
          at = put(at, "<rect x=\"");
          at = xs[position].put(at);
          at = put(at, "\" y=\"");
          at = y.put(at);
          static_assert(Layout::kCell == 14, "the cells' size is written out here");
          at = put(at, "\" width=\"14\" height=\"14\" fill=\"");
          at = put(at, colour);
          // The tooltip: "tile L, physical P (row R, position Q)", then
          // the cycles.
          at = put(at, "\"><title>tile ");
          at = logical ? write_decimal(at, *logical) : put(at, "-");
          at = put(at, ", physical ");
          at = write_decimal(at, physical);
          at = put(at, " (row ");
          at = row_text.put(at);
          at = put(at, ", position ");
          at = positions[position].put(at);
          at = put(at, ")\n");
          if (tile == nullptr) return put(at, "not in the profile</title></rect>\n");
          at = kind_text.put(at);
          at = write_decimal(at, tile->busy[kind]);
          at = put(at, " busy cycles");
          if (has_top) {
            at = put(at, "\nmost: ");
            at = put(at, top);
            at = put(at, " (");
            at = write_decimal(at, tile->top_operation_cycles[kind]);
            at = put(at, " cycles)");
          }
          return put(at, "</title></rect>\n");
        });
        out.maybe_flush();
      }
    }
    svg += "</g>\n";
    append_legend(svg, panel, most[kind]);
  }
  svg += "</svg>\n";
  out.append(svg);
  out.flush();
  return out.error();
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
