// What vrk-profile shows of a cycle profile: summary figures, the trace in
// the Trace Event Format, the heat map of the card as SVG, and the comparison
// of two profiles. Pure functions over a report already read; the command
// does the file I/O. Callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vrk/exchange.h"
#include "vrk/package.h"
#include "vrk/result.h"

namespace vrk::profile {

// Logical numbers of physical tiles: the topology's table turned around
// once. Tiles outside the table have none.
class TileNames {
 public:
  explicit TileNames(const exchange::Topology& topology);
  static TileNames k410();

  std::optional<std::uint16_t> logical(std::uint32_t physical) const;

 private:
  std::vector<std::int32_t> logical_;  // by physical tile; -1 for none
};

// Where a physical tile sits on the card: 64 positions to a row.
inline std::uint32_t row_of(std::uint32_t physical) { return physical / exchange::kTilesPerRow; }
inline std::uint32_t position_of(std::uint32_t physical) { return physical % exchange::kTilesPerRow; }

inline constexpr std::size_t kKinds = 2;  // indexed by ProfileStepKind
const char* kind_name(package::ProfileStepKind kind);

// Busy cycles of one physical tile; a tile listed twice in a profile is
// counted once with the samples of both entries.
struct TileFigures {
  std::uint32_t physical = 0;
  std::optional<std::uint16_t> logical;
  std::array<std::uint64_t, kKinds> busy{};  // by kind
  // The operation with the most busy cycles of each kind, and those cycles.
  std::array<std::string_view, kKinds> top_operation{};
  std::array<std::uint64_t, kKinds> top_operation_cycles{};
  // Every sample of the tile, those that end before they start included.
  std::uint64_t samples = 0;

  std::uint64_t total() const { return busy[0] + busy[1]; }
};

struct OperationFigures {
  std::string name;
  std::uint64_t samples = 0;
  std::uint64_t busy = 0;
};

// The figures of one profile. A sample whose end_cycle is before its
// start_cycle is counted in `backwards` and in `samples` and nowhere else.
struct Summary {
  static constexpr std::uint32_t kSchemaVersion = 1;  // the only one a report can have
  std::uint64_t clock_hz = 0;
  std::size_t tile_entries = 0;  // entries of the profile, repeats included
  std::uint64_t samples = 0;
  std::uint64_t backwards = 0;
  // First start and last end over the counted samples; both 0 when none.
  std::uint32_t first_cycle = 0;
  std::uint32_t last_cycle = 0;
  std::array<std::uint64_t, kKinds> busy{};
  std::vector<OperationFigures> operations;  // most busy cycles first, then by name
  std::vector<TileFigures> tiles;            // by physical number

  std::uint64_t span() const { return std::uint64_t{last_cycle} - first_cycle; }
  // Cycles in microseconds; empty without a clock.
  std::optional<double> microseconds(std::uint64_t cycles) const;
  // Busy cycles of a kind over the tiles' cycles in the span (span x tiles).
  double share(package::ProfileStepKind kind) const;
  // Up to `count` tiles, most busy first (idlest: least busy first); ties
  // by physical number.
  std::vector<const TileFigures*> busiest(std::size_t count) const;
  std::vector<const TileFigures*> idlest(std::size_t count) const;
};

// `summary` keeps views into `report`'s operation names: the report must
// outlive it, so a temporary report is refused.
Summary summarize(const package::ProfileReport& report, const TileNames& names);
Summary summarize(package::ProfileReport&& report, const TileNames& names) = delete;

// How many tiles the summary lists as busiest and as idlest.
inline constexpr std::size_t kListedTiles = 5;

std::string summary_text(const Summary& summary);
// One JSON object on one line, ending in a line break.
std::string summary_json(const Summary& summary);

// Receives the writers' output in pieces; returns 0 or an errno, which
// stops the writer.
using Sink = std::function<int(std::string_view)>;

struct TraceError {
  enum class Kind { NoClock, Write } kind{};
  int code = 0;  // errno of Write
};

// The Trace Event Format: one process per row of the card ("row R", pid
// R + 1, sorted by row) holding one thread per tile ("tile L (physical P)",
// thread id P, sorted by position in the row), then one complete event per
// sample in file order, named by its operation, its step and raw cycles as
// arguments. Times are microseconds from clock_hz in ticks of 2^-10 us
// (coarser below a clock of about a kilohertz), rounded to the nearest and
// written as their exact decimals, at least three decimals long: every
// time, every duration (end minus start, in ticks), and every sum or
// difference of them is a double exactly, so slices that touch in cycles
// touch, and none overlaps the next, whether a viewer adds ts and dur as
// the file has them or after subtracting a track's or the file's first ts.
// A profile whose first sample starts at time 0 has every time one
// microsecond later, since some viewers leave events at 0 out of the
// trace's window. A sample that ends before it starts gets duration 0 and
// "end_before_start": true. Output goes to `sink` in pieces of about
// 256 KiB. NoClock when clock_hz is 0.
Result<void, TraceError> write_trace(const package::ProfileReport& report, const TileNames& names, const Sink& sink);

// speedscope's own file format, `title` its name: the operations as the
// shared frames, then one evented profile per tile in physical order
// ("row R, tile L (physical P)"), every profile from the profile's first
// start to its last end, in whole nanoseconds from clock_hz (rounded to the
// nearest), each sample a frame opened at its start and closed at its end.
// Samples that end before they start are left out; on a tile whose samples
// overlap without one holding the other, a sample starts where the one it
// overlaps ends. Output goes to `sink` in pieces of about 128 KiB. NoClock
// when clock_hz is 0.
Result<void, TraceError> write_speedscope(const package::ProfileReport& report, const TileNames& names,
                                          std::string_view title, const Sink& sink);

// The heat map's geometry: two panels (exchange above compute) of 23 rows
// of 64 cells, row 0 on top, position 0 on the left, each panel followed by
// its legend: a colour bar on the panel's own scale.
struct HeatmapLayout {
  static constexpr int kCell = 14;
  static constexpr int kPitch = 16;
  static constexpr int kLeft = 64;
  static constexpr int kTop = 104;
  static constexpr int kPanelWidth = kPitch * exchange::kTilesPerRow;
  static constexpr int kPanelHeight = kPitch * exchange::kRowCount;
  // From a panel's last row of cells to its legend's bar, and to the next
  // panel's first row of cells.
  static constexpr int kLegendGap = 40;
  static constexpr int kPanelGap = 152;
  static constexpr int kLegendWidth = 768;
  static constexpr int kLegendHeight = 14;
  static constexpr int kWidth = kLeft + kPanelWidth + 24;
  static constexpr int kHeight = kTop + 2 * kPanelHeight + kPanelGap + kLegendGap + kLegendHeight + 30;

  struct Point {
    int x;
    int y;
  };
  // Top left corner of the cell of `physical` (a card tile) in a panel.
  static Point cell(package::ProfileStepKind panel, std::uint32_t physical);
  // Top left corner of a panel's legend bar, kLegendWidth by kLegendHeight.
  static Point legend(package::ProfileStepKind panel);
};

struct Rgb {
  std::uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};

// A panel's colour scale, spanning the busy cycles of the panel's tiles
// that have samples, from the least to the most. Linear while the most is
// at most ten times the least (the least above 0, when some tile has 0);
// logarithmic beyond a decade, from the least: where the least is 0, 0
// keeps the bottom of the scale and the log runs from the least above 0,
// one colour stop higher.
class HeatScale {
 public:
  // `least` and `most` of the panel, `least_above_zero` its least value
  // above 0 (0 when there is none).
  HeatScale(std::uint64_t least, std::uint64_t least_above_zero, std::uint64_t most);

  std::uint64_t least() const { return least_; }
  std::uint64_t most() const { return most_; }
  bool logarithmic() const { return logarithmic_; }

  // Where `cycles` sits, 0 (the least and below) to 1 (the most and above);
  // 1 for every value of a panel whose tiles all have the same cycles, but
  // 0 when those are 0.
  double position(std::uint64_t cycles) const;

  // The legend's ticks, left to right: the least first, then round values
  // inside the scale (1, 2 and 5 times a power of ten on a linear scale;
  // decades, with 2 and 5 times them over three decades or less, on a
  // logarithmic one) that keep their labels apart on a bar of `width`
  // pixels. The most is labelled over the bar and gets no tick of its own.
  struct Tick {
    std::uint64_t cycles;
    std::string label;  // cycles_label()
  };
  std::vector<Tick> ticks(int width) const;

 private:
  std::uint64_t least_;
  std::uint64_t base_;  // where a logarithmic scale starts
  std::uint64_t most_;
  bool logarithmic_;
  double offset_;  // the position of `base_`
  double log_span_;
};

// The colour scale, from `fraction` 0 (the panel's least busy tile) to 1
// (its busiest); values outside are clamped.
Rgb scale_colour(double fraction);
// Cells of card tiles the profile does not list.
inline constexpr Rgb kAbsentColour{0xd9, 0xd9, 0xd9};
// Cells of tiles the profile lists without a sample.
inline constexpr Rgb kNoSamplesColour{0x8c, 0x8c, 0x8c};
std::string hex_colour(Rgb colour);

// How a legend labels a decade of busy cycles: 10, 100, 1k, 10k, 100k,
// 1M, ... (k, M, G, T, P, E), short enough that every decade up to 10^19
// keeps its label on the bar. `exponent` is 1 to 19.
std::string decade_label(int exponent);
// A legend's label of `cycles`: whole thousands, millions, ... with their
// prefix (2k, 50k, 1M, 1500k), other numbers in full (0, 300, 1500).
std::string cycles_label(std::uint64_t cycles);

// A standalone SVG document (no scripts, no outside references), handed to
// `sink` in pieces of about 128 KiB; returns 0 or the sink's error. Each
// panel is coloured on its own HeatScale; each legend is a <g
// id="legend-exchange"> or <g id="legend-compute"> with its bar, its
// ticks and their labels, the busiest tile's cycles over the bar's end,
// and the keys of the tiles the profile leaves out and of those it lists
// without a sample. `names` names the card tiles the profile leaves out.
int write_heatmap(const Summary& summary, const TileNames& names, const Sink& sink);
// The same document as one string.
std::string heatmap_svg(const Summary& summary, const TileNames& names);

// One figure of two profiles.
struct FigurePair {
  std::uint64_t old_value = 0;
  std::uint64_t new_value = 0;
};

// Two profiles' figures side by side: what the comparison's table, its JSON
// object and the regression check are all written from. Holds views into
// both summaries, which must outlive it.
struct Comparison {
  struct Operation {
    std::string_view name;
    bool in_old = false;
    bool in_new = false;
    FigurePair busy;
  };

  FigurePair clock;  // clock_hz
  FigurePair span;
  // The span in microseconds; empty for a profile without a clock.
  std::optional<double> old_microseconds;
  std::optional<double> new_microseconds;
  FigurePair samples;
  std::array<FigurePair, kKinds> busy{};  // by kind
  FigurePair backwards;
  std::vector<Operation> operations;  // every operation of either, the busiest in either first
  // Tiles of one profile that the other lacks, by physical number.
  std::vector<const TileFigures*> only_in_old;
  std::vector<const TileFigures*> only_in_new;
  // Tiles with samples in the old profile and none in the new: the old
  // figures, then the new.
  std::vector<std::pair<const TileFigures*, const TileFigures*>> emptied;
};

Comparison compare(const Summary& old_summary, const Summary& new_summary);

// The comparison as a table: every figure old, new and new/old, then the
// tiles found in only one profile, counted and the first 16 named.
std::string comparison_text(const Comparison& comparison);
std::string comparison_text(const Summary& old_summary, const Summary& new_summary);
// The same figures as one JSON object on one line, ending in a line break:
// each figure {"old","new","ratio"} with the table's numbers (ratio null
// where the table has "-", microseconds null without a clock), and every
// tile found in only one profile.
std::string comparison_json(const Comparison& comparison);
// new/old as text: 3 decimals, "1.000" when both are 0, "-" when only old is.
std::string ratio_text(std::uint64_t old_value, std::uint64_t new_value);

// What a regression gate found: the figures that grew by more than the
// limit, and the operations it could not weigh.
struct GrowthCheck {
  std::size_t regressions = 0;
  // One line per finding, regressions first, e.g.
  //   regression: span 357508 -> 401234 cycles (1.122 > 1.050)
  //   new operation: "gather" 20 busy cycles, only in the new profile
  std::string lines;
};

// Checks the span, the busy cycles of each kind and of each operation found
// in both profiles against `limit` (above 1): a figure regressed when new /
// old > limit, or when it grew from 0. An operation found only in the new
// profile is reported as new and not counted.
GrowthCheck check_growth(const Comparison& comparison, double limit);

// The limits of the regression gate: at least one is set.
struct GateLimits {
  std::optional<double> above;  // above 1: growth beyond it regressed
  std::optional<double> below;  // between 0 and 1: shrinking to it or less regressed
};

// The whole gate. Growth as check_growth() weighs it, with `above`; with
// `below`, the span, the busy cycles of each kind and of each operation of
// both profiles regressed when new / old <= below, e.g.
//   regression: span 357508 -> 178754 cycles (0.500 <= 0.500)
// and, whatever the limits, what a profile that stopped measuring lost,
// each on a line of its own: a clock that changed or is 0, a kind or an
// operation of both profiles whose busy cycles fell to 0, each tile only in
// the old profile and each tile whose samples are gone, e.g.
//   regression: clock 1330000000 -> 0 Hz, no clock
//   regression: compute busy 671232 -> 0 cycles, none left
//   regression: operation "gather" busy 20 -> 0 cycles, none left
//   regression: tile 255 (physical 651) only in the old profile
//   regression: tile 255 (physical 651) has no samples, had 4
// Lines come in that order, growth first, then shrinking, then loss, then
// the new operations. Without a loss and without `below`, the lines are
// exactly check_growth()'s.
GrowthCheck check_gate(const Comparison& comparison, const GateLimits& limits);

}  // namespace vrk::profile
