// Two profiles side by side: every figure old, new and new/old.
#include <algorithm>
#include <map>

#include "text.h"
#include "vrk/base/escape.h"
#include "vrk/profile.h"

namespace vrk::profile {
namespace {

using detail::fixed;
using package::ProfileStepKind;

// Tiles named in full before the rest is only counted.
constexpr std::size_t kNamedTiles = 16;

std::string ratio_of(double old_value, double new_value) {
  if (old_value == 0) return new_value == 0 ? "1.000" : "-";
  return fixed(new_value / old_value, 3);
}

// The tiles of `from` that `other` lacks, as "N: tile L (physical P), ...".
std::string only_in(const Summary& from, const Summary& other) {
  std::vector<const TileFigures*> missing;
  auto it = other.tiles.begin();
  for (const TileFigures& tile : from.tiles) {
    while (it != other.tiles.end() && it->physical < tile.physical) ++it;
    if (it == other.tiles.end() || it->physical != tile.physical) missing.push_back(&tile);
  }
  std::string out = std::to_string(missing.size());
  for (std::size_t i = 0; i < missing.size() && i < kNamedTiles; ++i) {
    out += i == 0 ? ": " : ", ";
    out += "tile " + (missing[i]->logical ? std::to_string(*missing[i]->logical) : std::string("-")) + " (physical " +
           std::to_string(missing[i]->physical) + ")";
  }
  if (missing.size() > kNamedTiles) out += ", and " + std::to_string(missing.size() - kNamedTiles) + " more";
  return out;
}

}  // namespace

std::string ratio_text(std::uint64_t old_value, std::uint64_t new_value) {
  return ratio_of(static_cast<double>(old_value), static_cast<double>(new_value));
}

std::string comparison_text(const Summary& old_summary, const Summary& new_summary) {
  std::vector<std::vector<std::string>> rows = {{"figure", "old", "new", "new/old"}};
  const auto add = [&](std::string name, std::uint64_t old_value, std::uint64_t new_value) {
    rows.push_back(
        {std::move(name), std::to_string(old_value), std::to_string(new_value), ratio_text(old_value, new_value)});
  };
  add("span cycles", old_summary.span(), new_summary.span());
  const auto old_us = old_summary.microseconds(old_summary.span());
  const auto new_us = new_summary.microseconds(new_summary.span());
  rows.push_back({"span us", old_us ? fixed(*old_us, 3) : "-", new_us ? fixed(*new_us, 3) : "-",
                  old_us && new_us ? ratio_of(*old_us, *new_us) : "-"});
  add("samples", old_summary.samples, new_summary.samples);
  for (const ProfileStepKind kind : {ProfileStepKind::Exchange, ProfileStepKind::Compute}) {
    const auto k = static_cast<std::size_t>(kind);
    add(std::string(kind_name(kind)) + " busy cycles", old_summary.busy[k], new_summary.busy[k]);
  }
  add("samples with end before start", old_summary.backwards, new_summary.backwards);

  // Every operation of either profile, the busiest in either first.
  struct Pair {
    std::uint64_t old_busy = 0;
    std::uint64_t new_busy = 0;
  };
  std::map<std::string_view, Pair> operations;
  for (const OperationFigures& op : old_summary.operations) operations[op.name].old_busy = op.busy;
  for (const OperationFigures& op : new_summary.operations) operations[op.name].new_busy = op.busy;
  std::vector<std::pair<std::string_view, Pair>> ordered(operations.begin(), operations.end());
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    return std::max(a.second.old_busy, a.second.new_busy) > std::max(b.second.old_busy, b.second.new_busy);
  });
  for (const auto& [name, pair] : ordered) {
    add("operation " + base::debug_quoted(name) + " busy cycles", pair.old_busy, pair.new_busy);
  }

  std::string out = detail::table(rows);
  out += "tiles only in old: " + only_in(old_summary, new_summary) + "\n";
  out += "tiles only in new: " + only_in(new_summary, old_summary) + "\n";
  return out;
}

}  // namespace vrk::profile
