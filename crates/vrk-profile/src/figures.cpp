// The figures of one profile, gathered in one pass over its samples.
#include <algorithm>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "text.h"
#include "vrk/profile.h"

namespace vrk::profile {
namespace {

using package::CycleSample;
using package::ProfileReport;
using package::ProfileStepKind;

using detail::same_text;

std::size_t index_of(ProfileStepKind kind) { return kind == ProfileStepKind::Compute ? 1 : 0; }

// The first `count` tiles by total busy cycles, most or least first; ties
// by physical number.
std::vector<const TileFigures*> ranked(const std::vector<TileFigures>& tiles, std::size_t count, bool most_first) {
  std::vector<const TileFigures*> order;
  order.reserve(tiles.size());
  for (const TileFigures& tile : tiles) order.push_back(&tile);
  count = std::min(count, order.size());
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(count), order.end(),
                    [most_first](const TileFigures* a, const TileFigures* b) {
                      if (a->total() != b->total()) return (a->total() > b->total()) == most_first;
                      return a->physical < b->physical;
                    });
  order.resize(count);
  return order;
}

// The indexes of a report's entries by physical tile, the entries of one
// tile in file order. A card's tile numbers are few, so they are counted
// into buckets; numbers beyond any card are sorted.
std::vector<std::uint32_t> entries_by_tile(const ProfileReport& report) {
  const auto& tiles = report.tiles;
  std::vector<std::uint32_t> order(tiles.size());
  std::uint32_t top = 0;
  for (const package::TileProfile& entry : tiles) top = std::max(top, entry.physical_tile);
  constexpr std::uint32_t kBucketed = std::uint32_t{1} << 16;
  if (top < kBucketed) {
    std::vector<std::uint32_t> next(top + std::size_t{2}, 0);  // where each tile's entries go
    for (const package::TileProfile& entry : tiles) ++next[entry.physical_tile + std::size_t{1}];
    std::partial_sum(next.begin(), next.end(), next.begin());
    for (std::size_t i = 0; i < tiles.size(); ++i)
      order[next[tiles[i].physical_tile]++] = static_cast<std::uint32_t>(i);
  } else {
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return tiles[a].physical_tile < tiles[b].physical_tile; });
  }
  return order;
}

}  // namespace

TileNames::TileNames(const exchange::Topology& topology) {
  for (std::size_t logical = 0; logical < topology.logical_to_physical.size(); ++logical) {
    const std::uint16_t physical = topology.logical_to_physical[logical];
    if (physical >= logical_.size()) logical_.resize(physical + std::size_t{1}, -1);
    // The first logical tile of a physical one names it, as a search in
    // logical order would find it.
    if (logical_[physical] < 0) logical_[physical] = static_cast<std::int32_t>(logical);
  }
}

TileNames TileNames::k410() { return TileNames(exchange::Topology::k410()); }

std::optional<std::uint16_t> TileNames::logical(std::uint32_t physical) const {
  if (physical >= logical_.size() || logical_[physical] < 0) return std::nullopt;
  return static_cast<std::uint16_t>(logical_[physical]);
}

const char* kind_name(ProfileStepKind kind) { return kind == ProfileStepKind::Compute ? "compute" : "exchange"; }

std::optional<double> Summary::microseconds(std::uint64_t cycles) const {
  if (clock_hz == 0) return std::nullopt;
  return static_cast<double>(cycles) * 1e6 / static_cast<double>(clock_hz);
}

double Summary::share(ProfileStepKind kind) const {
  const double capacity = static_cast<double>(span()) * static_cast<double>(tiles.size());
  return capacity == 0 ? 0.0 : static_cast<double>(busy[index_of(kind)]) / capacity;
}

std::vector<const TileFigures*> Summary::busiest(std::size_t count) const { return ranked(tiles, count, true); }

std::vector<const TileFigures*> Summary::idlest(std::size_t count) const { return ranked(tiles, count, false); }

Summary summarize(const ProfileReport& report, const TileNames& names) {
  Summary summary;
  summary.clock_hz = report.clock_hz;
  summary.tile_entries = report.tiles.size();

  const std::vector<std::uint32_t> order = entries_by_tile(report);
  const auto physical_of = [&](std::size_t i) { return report.tiles[order[i]].physical_tile; };
  summary.tiles.reserve(order.size());

  // The operations of all tiles in the order they are first met. A
  // sample's operation and kind are one slot, 2 * operation + kind, whose
  // figures on the tile are summed in place. A profile has a handful of
  // operations that follow one another in much the same order on tile
  // after tile, so a sample's slot is first guessed as the one that
  // followed the previous sample's slot the last time (at a tile's start,
  // the one that began the last tile), which costs one comparison of
  // names; then the first few operations are searched in order, then a
  // hash table, which holds them all. Operations are fewer than samples,
  // which the reader's limit on a message keeps far below 2^31.
  constexpr std::size_t kScanned = 16;
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  std::vector<OperationFigures> operations;
  // Each operation's name as its first sample has it: the one view of it
  // that every tile's figures hold, so that their users can tell the
  // operations apart by where the name is.
  std::vector<std::string_view> first_names;
  std::unordered_map<std::string_view, std::uint32_t> operation_index;
  struct SlotFigures {
    std::uint32_t tile = kNone;  // the tile being summed when last met
    std::uint64_t samples = 0;
    std::uint64_t busy = 0;
  };
  std::vector<SlotFigures> slots;
  // The slot that followed each slot (at 1 + slot) and a tile's start (at
  // 0) the last time; kNone before any has.
  std::vector<std::uint32_t> follows(1, kNone);
  std::vector<std::uint32_t> on_tile;  // the tile's slots, first met first
  const auto operation_of = [&](std::string_view name) {
    const auto scanned = static_cast<std::uint32_t>(std::min(first_names.size(), kScanned));
    for (std::uint32_t i = 0; i < scanned; ++i) {
      if (same_text(first_names[i], name)) return i;
    }
    const auto count = static_cast<std::uint32_t>(first_names.size());
    if (count > kScanned) {
      const auto found = operation_index.find(name);
      if (found != operation_index.end()) return found->second;
    }
    operation_index.emplace(name, count);
    operations.push_back({std::string(name), 0, 0});
    first_names.push_back(name);
    slots.resize(2 * first_names.size());
    follows.resize(1 + slots.size(), kNone);
    return count;
  };

  // The first start and last end of the counted samples, 0 when none is.
  std::uint32_t first = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t last = 0;
  for (std::size_t i = 0; i < order.size();) {
    const auto tile_number = static_cast<std::uint32_t>(summary.tiles.size());
    TileFigures& tile = summary.tiles.emplace_back();
    tile.physical = physical_of(i);
    tile.logical = names.logical(tile.physical);
    std::uint32_t previous = 0;  // where in `follows` the guess is
    for (; i < order.size() && physical_of(i) == tile.physical; ++i) {
      const auto& samples = report.tiles[order[i]].samples;
      summary.samples += samples.size();
      tile.samples += samples.size();
      for (const CycleSample& sample : samples) {
        if (sample.end_cycle < sample.start_cycle) {
          ++summary.backwards;
          continue;
        }
        const std::uint64_t cycles = sample.end_cycle - sample.start_cycle;
        first = std::min(first, sample.start_cycle);
        last = std::max(last, sample.end_cycle);
        const std::size_t kind = index_of(sample.step.kind);
        tile.busy[kind] += cycles;
        const std::string_view name = sample.step.operation;
        std::uint32_t slot = follows[previous];
        if (slot == kNone || (slot & 1) != kind || !same_text(first_names[slot >> 1], name)) {
          slot = 2 * operation_of(name) + static_cast<std::uint32_t>(kind);
          follows[previous] = slot;
        }
        previous = slot + 1;
        SlotFigures& figures = slots[slot];
        if (figures.tile != tile_number) {
          figures = {tile_number, 0, 0};
          on_tile.push_back(slot);
        }
        ++figures.samples;
        figures.busy += cycles;
      }
    }

    std::array<bool, kKinds> seen{};
    for (const std::uint32_t slot : on_tile) {
      const SlotFigures& figures = slots[slot];
      const std::size_t kind = slot & 1;
      const std::size_t id = slot >> 1;
      summary.busy[kind] += figures.busy;
      // Ties go to the operation seen first on the tile.
      if (!seen[kind] || figures.busy > tile.top_operation_cycles[kind]) {
        seen[kind] = true;
        tile.top_operation[kind] = first_names[id];
        tile.top_operation_cycles[kind] = figures.busy;
      }
      operations[id].samples += figures.samples;
      operations[id].busy += figures.busy;
    }
    on_tile.clear();
  }
  if (summary.samples == summary.backwards) first = last = 0;

  summary.first_cycle = first;
  summary.last_cycle = last;
  summary.operations = std::move(operations);
  std::sort(summary.operations.begin(), summary.operations.end(),
            [](const OperationFigures& a, const OperationFigures& b) {
              return a.busy != b.busy ? a.busy > b.busy : a.name < b.name;
            });
  return summary;
}

}  // namespace vrk::profile
