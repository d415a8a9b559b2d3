// The figures of one profile, gathered in one pass over its samples.
#include <algorithm>
#include <unordered_map>

#include "vrk/profile.h"

namespace vrk::profile {
namespace {

using package::CycleSample;
using package::ProfileReport;
using package::ProfileStepKind;

std::size_t index_of(ProfileStepKind kind) { return kind == ProfileStepKind::Compute ? 1 : 0; }

// Per operation and kind on one tile. A tile runs a handful of operations,
// so a short list searched in order beats hashing every sample's name.
struct OperationCycles {
  std::string_view name;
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

  std::unordered_map<std::uint32_t, std::size_t> tile_index;
  std::vector<std::vector<OperationCycles>> tile_operations;
  std::unordered_map<std::string_view, OperationFigures> operations;
  bool any = false;
  std::uint32_t first = 0;
  std::uint32_t last = 0;

  for (const package::TileProfile& entry : report.tiles) {
    const auto [at, added] = tile_index.try_emplace(entry.physical_tile, summary.tiles.size());
    if (added) {
      TileFigures& tile = summary.tiles.emplace_back();
      tile.physical = entry.physical_tile;
      tile.logical = names.logical(entry.physical_tile);
      tile_operations.emplace_back();
    }
    TileFigures& tile = summary.tiles[at->second];
    std::vector<OperationCycles>& on_tile = tile_operations[at->second];

    for (const CycleSample& sample : entry.samples) {
      ++summary.samples;
      if (sample.end_cycle < sample.start_cycle) {
        ++summary.backwards;
        continue;
      }
      const std::uint64_t cycles = sample.end_cycle - sample.start_cycle;
      if (!any || sample.start_cycle < first) first = sample.start_cycle;
      if (!any || sample.end_cycle > last) last = sample.end_cycle;
      any = true;
      const std::size_t kind = index_of(sample.step.kind);
      tile.busy[kind] += cycles;
      const std::string_view name = sample.step.operation;
      auto found = std::find_if(on_tile.begin(), on_tile.end(), [&](const OperationCycles& op) {
        return op.kind == sample.step.kind && op.name == name;
      });
      if (found == on_tile.end()) found = on_tile.insert(on_tile.end(), {name, sample.step.kind});
      ++found->samples;
      found->busy += cycles;
    }
  }

  for (std::size_t t = 0; t < summary.tiles.size(); ++t) {
    TileFigures& tile = summary.tiles[t];
    std::array<bool, kKinds> seen{};
    for (const OperationCycles& op : tile_operations[t]) {
      const std::size_t kind = index_of(op.kind);
      summary.busy[kind] += op.busy;
      // Ties go to the operation seen first on the tile.
      if (!seen[kind] || op.busy > tile.top_operation_cycles[kind]) {
        seen[kind] = true;
        tile.top_operation[kind] = op.name;
        tile.top_operation_cycles[kind] = op.busy;
      }
      OperationFigures& figures = operations[op.name];
      figures.samples += op.samples;
      figures.busy += op.busy;
    }
  }

  summary.first_cycle = first;
  summary.last_cycle = last;
  for (auto& [name, figures] : operations) {
    figures.name = std::string(name);
    summary.operations.push_back(std::move(figures));
  }
  std::sort(summary.operations.begin(), summary.operations.end(),
            [](const OperationFigures& a, const OperationFigures& b) {
              return a.busy != b.busy ? a.busy > b.busy : a.name < b.name;
            });
  std::sort(summary.tiles.begin(), summary.tiles.end(),
            [](const TileFigures& a, const TileFigures& b) { return a.physical < b.physical; });
  return summary;
}

}  // namespace vrk::profile
