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

// A panel's colours, those of recent counts kept as text: tiles that ran
// the same steps have the same counts.
class PanelColours {
 public:
  explicit PanelColours(const HeatScale& scale) : scale_(scale) {}

  // The colour of `cycles`, valid until the next call.
  const HexColour& colour(std::uint64_t cycles) {
    Kept& kept = kept_[cycles % kept_.size()];
    if (!kept.valid || kept.cycles != cycles) {
      kept.cycles = cycles;
      kept.valid = true;
      write_hex_colour(kept.hex.data(), scale_colour(scale_.position(cycles)));
    }
    return kept.hex;
  }

 private:
  struct Kept {
    std::uint64_t cycles = 0;
    HexColour hex{};
    bool valid = false;
  };
  const HeatScale& scale_;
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

HeatScale::HeatScale(std::uint64_t least, std::uint64_t least_above_zero, std::uint64_t most)
    : least_(least), base_(least > 0 ? least : least_above_zero), most_(most) {
  // More than a decade: most > 10 * base, without the product.
  logarithmic_ = base_ > 0 && most_ > base_ && (most_ - 1) / 10 >= base_;
  // Where the least is 0, the log starts one colour stop up from it.
  offset_ = logarithmic_ && least_ == 0 ? 1.0 / (kStopCount - 1) : 0.0;
  log_span_ = logarithmic_ ? std::log(static_cast<double>(most_) / static_cast<double>(base_)) : 0.0;
}

double HeatScale::position(std::uint64_t cycles) const {
  if (most_ == least_) return most_ == 0 ? 0.0 : 1.0;
  if (cycles >= most_) return 1;
  if (cycles <= least_) return 0;
  if (!logarithmic_) return static_cast<double>(cycles - least_) / static_cast<double>(most_ - least_);
  if (cycles < base_) return offset_;
  return offset_ + (1 - offset_) * std::log(static_cast<double>(cycles) / static_cast<double>(base_)) / log_span_;
}

std::vector<HeatScale::Tick> HeatScale::ticks(int width) const {
  std::vector<Tick> out = {{least_, cycles_label(least_)}};
  if (most_ == least_) return out;
  std::vector<std::uint64_t> candidates;
  if (!logarithmic_) {
    // The smallest step of 1, 2 or 5 times a power of ten that leaves at
    // most six steps between the least and the most.
    const std::uint64_t range = most_ - least_;
    std::uint64_t step = 1;
    for (std::uint64_t power = 1;; power *= 10) {
      const std::uint64_t multiples[] = {1, 2, 5};
      const auto fits = std::find_if(std::begin(multiples), std::end(multiples),
                                     [&](std::uint64_t m) { return range / (m * power) <= 6; });
      if (fits != std::end(multiples)) {
        step = *fits * power;
        break;
      }
    }
    for (std::uint64_t value = (least_ / step + 1) * step; value < most_; value += step) candidates.push_back(value);
  } else {
    if (least_ == 0) candidates.push_back(base_);
    // Decades, with 2 and 5 times them while the scale spans three or less.
    const bool fine = most_ / base_ <= 1000;
    for (std::uint64_t power = 1; power < most_; power *= 10) {
      for (const std::uint64_t multiple : {1, 2, 5}) {
        if ((multiple != 1 && !fine) || power > most_ / multiple) continue;
        const std::uint64_t value = power * multiple;
        if (value > base_ && value < most_) candidates.push_back(value);
      }
      if (power > most_ / 10) break;
    }
  }
  // Labels stay apart, and clear of the bar's end, where the most's tick is.
  constexpr int kGap = 40;
  const auto x_of = [&](std::uint64_t cycles) { return static_cast<int>(std::lround(position(cycles) * width)); };
  int last_x = x_of(least_);
  for (const std::uint64_t value : candidates) {
    const int x = x_of(value);
    if (x - last_x < kGap || width - x < kGap / 2) continue;
    out.push_back({value, cycles_label(value)});
    last_x = x;
  }
  return out;
}

std::string cycles_label(std::uint64_t cycles) {
  static constexpr struct {
    std::uint64_t unit;
    const char* prefix;
  } kUnits[] = {{1'000'000'000'000'000'000, "E"},
                {1'000'000'000'000'000, "P"},
                {1'000'000'000'000, "T"},
                {1'000'000'000, "G"},
                {1'000'000, "M"},
                {1'000, "k"}};
  for (const auto& [unit, prefix] : kUnits) {
    if (cycles >= unit && cycles % unit == 0) return std::to_string(cycles / unit) + prefix;
  }
  return std::to_string(cycles);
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

// A panel's legend: what its colours mean, the bar of its scale with its
// ticks, the most labelled over the bar's end, and the keys of the tiles
// the profile leaves out and of those it lists without a sample.
void append_legend(std::string& svg, ProfileStepKind panel, const HeatScale& scale) {
  const auto bar = Layout::legend(panel);
  const int right = bar.x + Layout::kLegendWidth;
  const int below = bar.y + Layout::kLegendHeight;
  const std::uint64_t most = scale.most();
  svg += "<g id=\"legend-" + std::string(kind_name(panel)) + "\">\n";
  svg += "<text x=\"" + n(bar.x) + "\" y=\"" + n(bar.y - 6) + "\">busy cycles in " + kind_name(panel) + " steps, " +
         (scale.logarithmic() ? "logarithmic" : "linear") + " scale</text>";
  svg += "<text x=\"" + n(right) + "\" y=\"" + n(bar.y - 6) + "\" text-anchor=\"end\">" +
         (most == 0 ? std::string("no busy cycles") : "busiest tile: " + std::to_string(most) + " cycles") +
         "</text>\n";
  svg += "<rect x=\"" + n(bar.x) + "\" y=\"" + n(bar.y) + "\" width=\"" + n(Layout::kLegendWidth) + "\" height=\"" +
         n(Layout::kLegendHeight) + "\" fill=\"url(#scale)\"/>\n";
  bool first = true;
  for (const HeatScale::Tick& tick : scale.ticks(Layout::kLegendWidth)) {
    const int x = bar.x + static_cast<int>(std::lround(scale.position(tick.cycles) * Layout::kLegendWidth));
    svg += "<rect x=\"" + n(std::min(x, right - 1)) + "\" y=\"" + n(below) + "\" width=\"1\" height=\"4\"/>";
    svg += "<text x=\"" + n(x) + "\" y=\"" + n(below + 14) + "\" text-anchor=\"" + (first ? "start" : "middle") +
           "\">" + tick.label + "</text>\n";
    first = false;
  }
  // The most is labelled above the bar; below it, its tick only.
  if (most > scale.least()) {
    svg += "<rect x=\"" + n(right - 1) + "\" y=\"" + n(bar.y - 4) + "\" width=\"1\" height=\"" +
           n(Layout::kLegendHeight + 8) + "\"/>\n";
  }
  svg += "<rect x=\"" + n(right + 32) + "\" y=\"" + n(bar.y) + "\" width=\"14\" height=\"14\" fill=\"" +
         hex_colour(kAbsentColour) + "\"/>";
  svg += "<text x=\"" + n(right + 52) + "\" y=\"" + n(bar.y + 11) + "\">not in the profile</text>\n";
  svg += "<rect x=\"" + n(right + 160) + "\" y=\"" + n(bar.y) + "\" width=\"14\" height=\"14\" fill=\"" +
         hex_colour(kNoSamplesColour) + "\"/>";
  svg += "<text x=\"" + n(right + 180) + "\" y=\"" + n(bar.y + 11) + "\">no samples</text>\n";
  svg += "</g>\n";
}

}  // namespace

int write_heatmap(const Summary& summary, const TileNames& names, const Sink& sink) {
  std::vector<const TileFigures*> by_physical(exchange::kTileCount, nullptr);
  std::size_t off_card = 0;
  // Each panel's scale spans the busy cycles of the tiles it draws that
  // have samples.
  std::array<std::uint64_t, kKinds> least{};
  std::array<std::uint64_t, kKinds> least_above_zero{};
  std::array<std::uint64_t, kKinds> most{};
  bool any = false;
  for (const TileFigures& tile : summary.tiles) {
    if (tile.physical >= exchange::kTileCount) {
      ++off_card;
      continue;
    }
    by_physical[tile.physical] = &tile;
    if (tile.samples == 0) continue;
    for (std::size_t k = 0; k < kKinds; ++k) {
      const std::uint64_t cycles = tile.busy[k];
      least[k] = any ? std::min(least[k], cycles) : cycles;
      most[k] = std::max(most[k], cycles);
      if (cycles > 0 && (least_above_zero[k] == 0 || cycles < least_above_zero[k])) least_above_zero[k] = cycles;
    }
    any = true;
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
  HexColour no_samples_colour{};
  write_hex_colour(no_samples_colour.data(), kNoSamplesColour);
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

    const HeatScale scale(least[kind], least_above_zero[kind], most[kind]);
    PanelColours colours(scale);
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
        const HexColour& colour = tile == nullptr      ? absent_colour
                                  : tile->samples == 0 ? no_samples_colour
                                                       : colours.colour(tile->busy[kind]);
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
          if (tile->samples == 0) return put(at, "no samples</title></rect>\n");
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
    append_legend(svg, panel, scale);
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
