// Two profiles side by side: every figure old, new and new/old, as a table,
// as JSON, and weighed against a regression limit.
#include <algorithm>
#include <charconv>
#include <map>

#include "text.h"
#include "vrk/base/escape.h"
#include "vrk/profile.h"

namespace vrk::profile {
namespace {

using detail::append_number;
using detail::fixed;
using package::ProfileStepKind;

// Matches two summaries figure by figure and turns the result into a table, a JSON document or a
// list of growths above a limit. compare() does all the matching, once, into a Comparison;
// comparison_text, comparison_json and check_growth only read it. The Comparison holds pointers to
// tiles inside both summaries, so these must outlive it and stay unmodified. Ratios pass through
// ratio_of as finished text, which keeps table and JSON at the same 3 decimals.
constexpr ProfileStepKind kKindOrder[] = {ProfileStepKind::Exchange, ProfileStepKind::Compute};

// Tiles named in full before the rest is only counted.
constexpr std::size_t kNamedTiles = 16;

// 200 to 250 gives "1.250". With an old value of 0 there is nothing to divide by: 0 to 0 counts as
// unchanged, while growth from 0 has no ratio and gives "-", which json_number later turns into
// null.
std::string ratio_of(double old_value, double new_value) {
  if (old_value == 0) return new_value == 0 ? "1.000" : "-";
  return fixed(new_value / old_value, 3);
}

// The tiles of `from` that `other` lacks; both are sorted by physical number.
std::vector<const TileFigures*> only_in(const Summary& from, const Summary& other) {
  // One merge walk: `it` never moves back, so both lists are passed once and both must ascend.
  // With 1, 4, 7 in `from` and 4, 9 in `other`, 1 and 7 are missing. The pointers refer into
  // `from`.
  std::vector<const TileFigures*> missing;
  auto it = other.tiles.begin();
  for (const TileFigures& tile : from.tiles) {
    while (it != other.tiles.end() && it->physical < tile.physical) ++it;
    if (it == other.tiles.end() || it->physical != tile.physical) missing.push_back(&tile);
  }
  return missing;
}

std::string logical_text(const TileFigures& tile) { return tile.logical ? std::to_string(*tile.logical) : "-"; }

// "tile L (physical P)", "tile -" for a tile the topology does not name.
std::string tile_name(const TileFigures& tile) {
  return "tile " + logical_text(tile) + " (physical " + std::to_string(tile.physical) + ")";
}

// "N: tile L (physical P), ..." with the first tiles named.
std::string tile_list_text(const std::vector<const TileFigures*>& tiles) {
  std::string out = std::to_string(tiles.size());
  for (std::size_t i = 0; i < tiles.size() && i < kNamedTiles; ++i) {
    out += i == 0 ? ": " : ", ";
    out += tile_name(*tiles[i]);
  }
  if (tiles.size() > kNamedTiles) out += ", and " + std::to_string(tiles.size() - kNamedTiles) + " more";
  return out;
}

// A table cell that is "-" goes into JSON as null; every other is a number.
std::string json_number(const std::string& cell) { return cell == "-" ? "null" : cell; }

void append_json_pair(std::string& out, const FigurePair& pair) {
  out += "{\"old\":";
  append_number(out, pair.old_value);
  out += ",\"new\":";
  append_number(out, pair.new_value);
  out += ",\"ratio\":" + json_number(ratio_text(pair.old_value, pair.new_value)) + "}";
}

// Unlike the table's text, this lists every tile without a cap. A tile with no logical number gets
// null.
void append_json_tiles(std::string& out, const std::vector<const TileFigures*>& tiles) {
  out += '[';
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"logical\":" + (tiles[i]->logical ? std::to_string(*tiles[i]->logical) : "null") + ",\"physical\":";
    append_number(out, tiles[i]->physical);
    out += '}';
  }
  out += ']';
}

// The limit as given, with at least the 3 decimals the ratios have.
std::string limit_text(double limit) {
  // Without a precision, to_chars writes the shortest text that reads back as the same double, so
  // 1.1 stays "1.1". The largest double has 309 digits in fixed notation and the smallest need a
  // little over 320 decimals, so 400 characters hold any finite limit.
  char buffer[400];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, limit, std::chars_format::fixed);
  std::string out(buffer, end.ptr);
  const std::size_t point = out.find('.');
  if (point == std::string::npos) out += '.';
  // `point` dates from before the '.' was added, so a whole number counts as having 0 decimals:
  // "2" becomes "2." and then "2.000". "1.05" becomes "1.050", and "1.12345" is left as it is.
  const std::size_t decimals = point == std::string::npos ? 0 : out.size() - point - 1;
  if (decimals < 3) out.append(3 - decimals, '0');
  return out;
}

// new/old beyond `limit` (above it, or else at or below it), written with
// the table's 3 decimals unless more are needed for the text itself to be
// beyond the limit's.
std::string ratio_beyond(double ratio, double limit, bool above) {
  std::string out;
  for (int decimals = 3; decimals <= 17; ++decimals) {
    out = fixed(ratio, decimals);
    double shown = 0;
    std::from_chars(out.data(), out.data() + out.size(), shown);
    if (above ? shown > limit : shown <= limit) break;
  }
  return out;
}

// The gate's findings in the order they are written.
struct Findings {
  std::size_t regressions = 0;
  std::string growth;
  std::string shrinking;
  std::string loss;
  std::string new_operations;
};

void add_line(std::string& lines, const std::string& text) { lines += text + "\n"; }

// Figures that grew by more than `limit`: "regression: span 357508 -> 401234
// cycles (1.122 > 1.050)", or "(inf > 1.050)" from 0; operations only in the
// new profile are listed as new.
void weigh_growth(const Comparison& comparison, double limit, Findings& found) {
  const std::string shown_limit = limit_text(limit);
  const auto weigh = [&](const std::string& figure, const FigurePair& pair) {
    const auto old_value = static_cast<double>(pair.old_value);
    const auto new_value = static_cast<double>(pair.new_value);
    // Growth from nothing is above any limit.
    const bool grew = pair.old_value == 0 ? pair.new_value > 0 : new_value / old_value > limit;
    if (!grew) return;
    ++found.regressions;
    add_line(found.growth,
             "regression: " + figure + " " + std::to_string(pair.old_value) + " -> " + std::to_string(pair.new_value) +
                 " cycles (" +
                 (pair.old_value == 0 ? std::string("inf") : ratio_beyond(new_value / old_value, limit, true)) + " > " +
                 shown_limit + ")");
  };
  weigh("span", comparison.span);
  for (const ProfileStepKind kind : kKindOrder) {
    weigh(std::string(kind_name(kind)) + " busy", comparison.busy[static_cast<std::size_t>(kind)]);
  }
  for (const auto& op : comparison.operations) {
    if (op.in_old && op.in_new) weigh("operation " + base::debug_quoted(op.name) + " busy", op.busy);
  }
}

void list_new_operations(const Comparison& comparison, Findings& found) {
  for (const auto& op : comparison.operations) {
    if (op.in_new && !op.in_old) {
      add_line(found.new_operations, "new operation: " + base::debug_quoted(op.name) + " " +
                                         std::to_string(op.busy.new_value) + " busy cycles, only in the new profile");
    }
  }
}

// Figures of the old profile that shrank to `limit` times their old value
// or less. A kind or an operation that fell to 0 is a loss, found by
// weigh_loss() instead; the span is weighed down to 0.
void weigh_shrinking(const Comparison& comparison, double limit, Findings& found) {
  const std::string shown_limit = limit_text(limit);
  const auto weigh = [&](const std::string& figure, const FigurePair& pair, bool to_zero) {
    if (pair.old_value == 0 || (pair.new_value == 0 && !to_zero)) return;
    const double ratio = static_cast<double>(pair.new_value) / static_cast<double>(pair.old_value);
    if (!(ratio <= limit)) return;
    ++found.regressions;
    add_line(found.shrinking, "regression: " + figure + " " + std::to_string(pair.old_value) + " -> " +
                                  std::to_string(pair.new_value) + " cycles (" + ratio_beyond(ratio, limit, false) +
                                  " <= " + shown_limit + ")");
  };
  weigh("span", comparison.span, true);
  for (const ProfileStepKind kind : kKindOrder) {
    weigh(std::string(kind_name(kind)) + " busy", comparison.busy[static_cast<std::size_t>(kind)], false);
  }
  for (const auto& op : comparison.operations) {
    if (op.in_old && op.in_new) weigh("operation " + base::debug_quoted(op.name) + " busy", op.busy, false);
  }
}

// What a new profile that stopped measuring has lost, whatever the limits:
// its clock, a kind's or an operation's busy cycles, tiles, their samples.
void weigh_loss(const Comparison& comparison, Findings& found) {
  const auto lost = [&](const std::string& text) {
    ++found.regressions;
    add_line(found.loss, "regression: " + text);
  };
  const FigurePair& clock = comparison.clock;
  if (clock.new_value == 0 || clock.new_value != clock.old_value) {
    lost("clock " + std::to_string(clock.old_value) + " -> " + std::to_string(clock.new_value) + " Hz, " +
         (clock.new_value == 0 ? "no clock" : "changed"));
  }
  for (const ProfileStepKind kind : kKindOrder) {
    const FigurePair& busy = comparison.busy[static_cast<std::size_t>(kind)];
    if (busy.old_value > 0 && busy.new_value == 0) {
      lost(std::string(kind_name(kind)) + " busy " + std::to_string(busy.old_value) + " -> 0 cycles, none left");
    }
  }
  // An operation only in the old profile may have been renamed: like one
  // only in the new, it is left to the table.
  for (const auto& op : comparison.operations) {
    if (op.in_old && op.in_new && op.busy.old_value > 0 && op.busy.new_value == 0) {
      lost("operation " + base::debug_quoted(op.name) + " busy " + std::to_string(op.busy.old_value) +
           " -> 0 cycles, none left");
    }
  }
  for (const TileFigures* tile : comparison.only_in_old) lost(tile_name(*tile) + " only in the old profile");
  for (const auto& [old_tile, new_tile] : comparison.emptied) {
    lost(tile_name(*new_tile) + " has no samples, had " + std::to_string(old_tile->samples));
  }
}

}  // namespace

std::string ratio_text(std::uint64_t old_value, std::uint64_t new_value) {
  return ratio_of(static_cast<double>(old_value), static_cast<double>(new_value));
}

Comparison compare(const Summary& old_summary, const Summary& new_summary) {
  Comparison out;
  out.clock = {old_summary.clock_hz, new_summary.clock_hz};
  out.span = {old_summary.span(), new_summary.span()};
  out.old_microseconds = old_summary.microseconds(old_summary.span());
  out.new_microseconds = new_summary.microseconds(new_summary.span());
  out.samples = {old_summary.samples, new_summary.samples};
  for (std::size_t k = 0; k < kKinds; ++k) out.busy[k] = {old_summary.busy[k], new_summary.busy[k]};
  out.backwards = {old_summary.backwards, new_summary.backwards};

  std::map<std::string_view, Comparison::Operation> operations;
  for (const OperationFigures& op : old_summary.operations) {
    auto& pair = operations[op.name];
    pair.in_old = true;
    pair.busy.old_value = op.busy;
  }
  for (const OperationFigures& op : new_summary.operations) {
    auto& pair = operations[op.name];
    pair.in_new = true;
    pair.busy.new_value = op.busy;
  }
  out.operations.reserve(operations.size());
  for (auto& [name, op] : operations) {
    op.name = name;
    out.operations.push_back(op);
  }
  // By name first (the map's order), then stably by the larger of the two.
  std::stable_sort(out.operations.begin(), out.operations.end(), [](const auto& a, const auto& b) {
    return std::max(a.busy.old_value, a.busy.new_value) > std::max(b.busy.old_value, b.busy.new_value);
  });
  out.only_in_old = only_in(old_summary, new_summary);
  out.only_in_new = only_in(new_summary, old_summary);
  auto it = new_summary.tiles.begin();
  for (const TileFigures& tile : old_summary.tiles) {
    while (it != new_summary.tiles.end() && it->physical < tile.physical) ++it;
    if (it != new_summary.tiles.end() && it->physical == tile.physical && tile.samples > 0 && it->samples == 0) {
      out.emptied.emplace_back(&tile, &*it);
    }
  }
  return out;
}

std::string comparison_text(const Comparison& comparison) {
  std::vector<std::vector<std::string>> rows = {{"figure", "old", "new", "new/old"}};
  const auto add = [&](std::string name, const FigurePair& pair) {
    rows.push_back({std::move(name), std::to_string(pair.old_value), std::to_string(pair.new_value),
                    ratio_text(pair.old_value, pair.new_value)});
  };
  add("span cycles", comparison.span);
  const auto& old_us = comparison.old_microseconds;
  const auto& new_us = comparison.new_microseconds;
  // The ratio needs both times; if either clock is unknown, its cell and the ratio are "-" while
  // the other time is still shown.
  rows.push_back({"span us", old_us ? fixed(*old_us, 3) : "-", new_us ? fixed(*new_us, 3) : "-",
                  old_us && new_us ? ratio_of(*old_us, *new_us) : "-"});
  add("samples", comparison.samples);
  for (const ProfileStepKind kind : kKindOrder) {
    // The kind's enumerator value is the index into `busy`, so it must agree with the order in
    // which the summaries fill that array.
    add(std::string(kind_name(kind)) + " busy cycles", comparison.busy[static_cast<std::size_t>(kind)]);
  }
  add("samples with end before start", comparison.backwards);
  for (const auto& op : comparison.operations)
    add("operation " + base::debug_quoted(op.name) + " busy cycles", op.busy);

  std::string out = detail::table(rows);
  out += "tiles only in old: " + tile_list_text(comparison.only_in_old) + "\n";
  out += "tiles only in new: " + tile_list_text(comparison.only_in_new) + "\n";
  return out;
}

std::string comparison_text(const Summary& old_summary, const Summary& new_summary) {
  return comparison_text(compare(old_summary, new_summary));
}

std::string comparison_json(const Comparison& comparison) {
  std::string out = "{\"span\":{\"cycles\":";
  append_json_pair(out, comparison.span);
  const auto& old_us = comparison.old_microseconds;
  const auto& new_us = comparison.new_microseconds;
  out += ",\"microseconds\":{\"old\":" + (old_us ? fixed(*old_us, 3) : "null") +
         ",\"new\":" + (new_us ? fixed(*new_us, 3) : "null") +
         ",\"ratio\":" + (old_us && new_us ? json_number(ratio_of(*old_us, *new_us)) : "null") + "}}";
  out += ",\"samples\":";
  append_json_pair(out, comparison.samples);
  out += ",\"busy\":{";
  for (const ProfileStepKind kind : kKindOrder) {
    // The comma test compares with the first kind, so kKindOrder must not repeat that one.
    if (kind != kKindOrder[0]) out += ',';
    out += std::string("\"") + kind_name(kind) + "\":";
    append_json_pair(out, comparison.busy[static_cast<std::size_t>(kind)]);
  }
  out += "},\"end_before_start\":";
  append_json_pair(out, comparison.backwards);
  out += ",\"operations\":[";
  for (std::size_t i = 0; i < comparison.operations.size(); ++i) {
    const auto& op = comparison.operations[i];
    if (i > 0) out += ',';
    out += "{\"name\":\"" + base::json_escape(op.name) + "\",\"busy_cycles\":";
    append_json_pair(out, op.busy);
    out += '}';
  }
  out += "],\"tiles_only_in_old\":";
  append_json_tiles(out, comparison.only_in_old);
  out += ",\"tiles_only_in_new\":";
  append_json_tiles(out, comparison.only_in_new);
  out += "}\n";
  return out;
}

GrowthCheck check_growth(const Comparison& comparison, double limit) {
  Findings found;
  weigh_growth(comparison, limit, found);
  list_new_operations(comparison, found);
  return {found.regressions, found.growth + found.new_operations};
}

GrowthCheck check_gate(const Comparison& comparison, const GateLimits& limits) {
  Findings found;
  if (limits.above) weigh_growth(comparison, *limits.above, found);
  if (limits.below) weigh_shrinking(comparison, *limits.below, found);
  weigh_loss(comparison, found);
  list_new_operations(comparison, found);
  return {found.regressions, found.growth + found.shrinking + found.loss + found.new_operations};
}

}  // namespace vrk::profile
