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

// "N: tile L (physical P), ..." with the first tiles named.
std::string tile_list_text(const std::vector<const TileFigures*>& tiles) {
  // The count is the full one even when not all tiles are named: 20 tiles start with "20: " and
  // end with ", and 4 more". An empty list is just "0".
  std::string out = std::to_string(tiles.size());
  for (std::size_t i = 0; i < tiles.size() && i < kNamedTiles; ++i) {
    out += i == 0 ? ": " : ", ";
    out += "tile " + logical_text(*tiles[i]) + " (physical " + std::to_string(tiles[i]->physical) + ")";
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

// new/old above `limit`, written with the table's 3 decimals unless more
// are needed for the text itself to be above the limit's.
std::string ratio_above(double ratio, double limit) {
  std::string out;
  // Expects a ratio already above the limit. The text is read back because rounding can hide the
  // excess: 1.05004 against 1.05 shows as "1.050" and "1.0500" first, and stops at "1.05004". If
  // even 17 decimals don't show it, that last text is used.
  for (int decimals = 3; decimals <= 17; ++decimals) {
    out = fixed(ratio, decimals);
    double shown = 0;
    std::from_chars(out.data(), out.data() + out.size(), shown);
    if (shown > limit) break;
  }
  return out;
}

}  // namespace

std::string ratio_text(std::uint64_t old_value, std::uint64_t new_value) {
  return ratio_of(static_cast<double>(old_value), static_cast<double>(new_value));
}

Comparison compare(const Summary& old_summary, const Summary& new_summary) {
  Comparison out;
  out.span = {old_summary.span(), new_summary.span()};
  // Each profile is converted with its own clock, so the ratio in microseconds can differ from the
  // one in cycles: 1000 cycles at 1 GHz and at 500 MHz are 1 us and 2 us. A clock of 0 leaves the
  // value empty.
  out.old_microseconds = old_summary.microseconds(old_summary.span());
  out.new_microseconds = new_summary.microseconds(new_summary.span());
  out.samples = {old_summary.samples, new_summary.samples};
  for (std::size_t k = 0; k < kKinds; ++k) out.busy[k] = {old_summary.busy[k], new_summary.busy[k]};
  out.backwards = {old_summary.backwards, new_summary.backwards};

  // The keys are views of the names held by the summaries, which stay put while this runs. A
  // summary from summarize has each name once, so the busy cycles are assigned rather than added.
  std::map<std::string_view, Comparison::Operation> operations;
  for (const OperationFigures& op : old_summary.operations) {
    auto& pair = operations[op.name];
    // The flags tell an operation that is absent from one profile from one that is present with 0
    // busy cycles; check_growth depends on that.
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
    // Taking the larger side keeps operations that vanished or appeared in their place by weight:
    // one that fell from 900 to nothing comes before one that went from 500 to 600.
    return std::max(a.busy.old_value, a.busy.new_value) > std::max(b.busy.old_value, b.busy.new_value);
  });
  out.only_in_old = only_in(old_summary, new_summary);
  out.only_in_new = only_in(new_summary, old_summary);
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

// Weighs the span, the busy cycles of each kind and the operations found in both profiles; sample
// counts and times in microseconds are not weighed. Only growth strictly above the limit counts:
// with 1.1, 100 to 110 passes, and 100 to 111 adds "(1.110 > 1.100)".
GrowthCheck check_growth(const Comparison& comparison, double limit) {
  GrowthCheck check;
  const std::string shown_limit = limit_text(limit);
  const auto weigh = [&](const std::string& figure, const FigurePair& pair) {
    // Converted before dividing, since integer division would turn 150 / 100 into 1.
    const auto old_value = static_cast<double>(pair.old_value);
    const auto new_value = static_cast<double>(pair.new_value);
    // Growth from nothing is above any limit.
    const bool grew = pair.old_value == 0 ? pair.new_value > 0 : new_value / old_value > limit;
    if (!grew) return;
    ++check.regressions;
    check.lines += "regression: " + figure + " " + std::to_string(pair.old_value) + " -> " +
                   std::to_string(pair.new_value) + " cycles (" +
                   (pair.old_value == 0 ? std::string("inf") : ratio_above(new_value / old_value, limit)) + " > " +
                   shown_limit + ")\n";
  };
  weigh("span", comparison.span);
  for (const ProfileStepKind kind : kKindOrder) {
    weigh(std::string(kind_name(kind)) + " busy", comparison.busy[static_cast<std::size_t>(kind)]);
  }
  // Kept apart so that these lines follow all regressions. They don't raise the count of
  // regressions.
  std::string new_operations;
  for (const auto& op : comparison.operations) {
    // An operation only in the new profile has no old figure to grow from, so it is reported
    // rather than weighed. One in both profiles that went from 0 to more is a regression, shown as
    // "inf". One only in the old profile gives no line.
    if (op.in_old && op.in_new) {
      weigh("operation " + base::debug_quoted(op.name) + " busy", op.busy);
    } else if (op.in_new) {
      new_operations += "new operation: " + base::debug_quoted(op.name) + " " + std::to_string(op.busy.new_value) +
                        " busy cycles, only in the new profile\n";
    }
  }
  check.lines += new_operations;
  return check;
}

}  // namespace vrk::profile
