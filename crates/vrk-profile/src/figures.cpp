// The figures of one profile, gathered in one pass over its samples.
#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "vrk/profile.h"

namespace vrk::profile {
namespace {

using package::CycleSample;
using package::ProfileReport;
using package::ProfileStepKind;

std::size_t index_of(ProfileStepKind kind) { return kind == ProfileStepKind::Compute ? 1 : 0; }

// a == b, compared without a call for names of 8 to 16 bytes, the length
// most operation names have: as two words that overlap when shorter.
bool same_name(std::string_view a, std::string_view b) {
  const std::size_t size = a.size();
  if (size != b.size()) return false;
  if (size < 8 || size > 16) return a == b;
  std::uint64_t words[4];
  std::memcpy(&words[0], a.data(), 8);
  std::memcpy(&words[1], a.data() + size - 8, 8);
  std::memcpy(&words[2], b.data(), 8);
  std::memcpy(&words[3], b.data() + size - 8, 8);
  return words[0] == words[2] && words[1] == words[3];
}

// Per operation and kind on one tile. A tile runs a handful of operations,
// so a short list searched in order beats hashing every sample's name.
struct OperationCycles {
  std::size_t id;  // in the profile's operations
  ProfileStepKind kind;
  std::uint64_t samples = 0;
  std::uint64_t busy = 0;
};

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

  // The operations of all tiles, each sample's found by its name once. A
  // profile has a handful, met on tile after tile in much the same order:
  // a tile's n-th sample's is first looked for where the previous tile's
  // n-th sample's was, then among the first few operations in order, then
  // in a hash table, which holds them all. On the tile the operations are
  // then told apart by their index, without comparing names again.
  constexpr std::size_t kScanned = 16;
  std::vector<OperationFigures> operations;
  // Each operation's name as its first sample has it: the one view of it
  // that every tile's figures hold, so that their users can tell the
  // operations apart by where the name is.
  std::vector<std::string_view> first_names;
  std::unordered_map<std::string_view, std::size_t> operation_index;
  std::vector<std::size_t> previous_ids;  // by position of the sample on its tile
  std::vector<std::size_t> ids;
  const auto find_operation = [&](std::string_view name) {
    const auto scanned = std::min(operations.size(), kScanned);
    for (std::size_t i = 0; i < scanned; ++i) {
      if (same_name(operations[i].name, name)) return i;
    }
    if (operations.size() <= kScanned) return operations.size();
    const auto found = operation_index.find(name);
    return found == operation_index.end() ? operations.size() : found->second;
  };
  const auto operation_id = [&](std::string_view name) {
    const std::size_t at = ids.size();
    std::size_t id = 0;
    if (at < previous_ids.size() && same_name(operations[previous_ids[at]].name, name)) {
      id = previous_ids[at];
    } else {
      id = find_operation(name);
      if (id == operations.size()) {
        operation_index.emplace(name, id);
        operations.push_back({std::string(name), 0, 0});
        first_names.push_back(name);
      }
    }
    ids.push_back(id);
    return id;
  };

  // The first start and last end of the counted samples, 0 when none is.
  std::uint32_t first = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t last = 0;
  std::vector<OperationCycles> on_tile;
  for (std::size_t i = 0; i < order.size();) {
    TileFigures& tile = summary.tiles.emplace_back();
    tile.physical = physical_of(i);
    tile.logical = names.logical(tile.physical);
    on_tile.clear();
    ids.clear();
    for (; i < order.size() && physical_of(i) == tile.physical; ++i) {
      for (const CycleSample& sample : report.tiles[order[i]].samples) {
        ++summary.samples;
        if (sample.end_cycle < sample.start_cycle) {
          ++summary.backwards;
          continue;
        }
        const std::uint64_t cycles = sample.end_cycle - sample.start_cycle;
        first = std::min(first, sample.start_cycle);
        last = std::max(last, sample.end_cycle);
        tile.busy[index_of(sample.step.kind)] += cycles;
        const std::size_t id = operation_id(sample.step.operation);
        OperationCycles* found = on_tile.data();
        OperationCycles* const end = found + on_tile.size();
        while (found != end && (found->id != id || found->kind != sample.step.kind)) ++found;
        if (found == end) found = &on_tile.emplace_back(OperationCycles{id, sample.step.kind});
        ++found->samples;
        found->busy += cycles;
      }
    }

    std::array<bool, kKinds> seen{};
    for (const OperationCycles& op : on_tile) {
      const std::size_t kind = index_of(op.kind);
      summary.busy[kind] += op.busy;
      // Ties go to the operation seen first on the tile.
      if (!seen[kind] || op.busy > tile.top_operation_cycles[kind]) {
        seen[kind] = true;
        tile.top_operation[kind] = first_names[op.id];
        tile.top_operation_cycles[kind] = op.busy;
      }
      operations[op.id].samples += op.samples;
      operations[op.id].busy += op.busy;
    }
    std::swap(previous_ids, ids);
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
