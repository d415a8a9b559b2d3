// The summary as a table for people and as one JSON object for CI.
#include "text.h"
#include "vrk/base/escape.h"
#include "vrk/profile.h"

namespace vrk::profile {
namespace {

using detail::fixed;
using detail::table;
using package::ProfileStepKind;

// Both writers walk this array, so the table and the JSON list the kinds in the same order. The
// entries must stay distinct, because summary_json leaves out the comma by comparing each kind
// with the first one.
constexpr ProfileStepKind kKindOrder[] = {ProfileStepKind::Exchange, ProfileStepKind::Compute};

// Takes a fraction, not a percentage: 0.1234 becomes 12.34 and prints as "12.3%".
std::string percent(double share) { return fixed(share * 100, 1) + "%"; }

// The dash keeps the cell filled when there is no value, so the row still has one cell per
// heading; the JSON writes null in its place.
std::string optional_number(const std::optional<std::uint16_t>& value) { return value ? std::to_string(*value) : "-"; }

// The tiles are printed in the order given, and an empty list still yields the heading row. The
// pointers are dereferenced unchecked, so none may be null.
std::string tile_table(const std::vector<const TileFigures*>& tiles) {
  std::vector<std::vector<std::string>> rows = {
      {"logical", "physical", "row", "position", "exchange", "compute", "busy cycles"}};
  for (const TileFigures* tile : tiles) {
    // Cells match the headings by position alone: busy[0] goes under exchange and busy[1] under
    // compute. A new column needs a change in both lists.
    rows.push_back({optional_number(tile->logical), std::to_string(tile->physical),
                    std::to_string(row_of(tile->physical)), std::to_string(position_of(tile->physical)),
                    std::to_string(tile->busy[0]), std::to_string(tile->busy[1]), std::to_string(tile->total())});
  }
  return table(rows);
}

// Appends to the caller's string, and an empty list gives a valid "[]".
void append_json_tiles(std::string& out, const std::vector<const TileFigures*>& tiles) {
  out += '[';
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const TileFigures& tile = *tiles[i];
    if (i > 0) out += ',';
    // The parentheses are needed: + binds tighter than ?:, so without them the text before it
    // would become part of the condition.
    out += "{\"logical\":" + (tile.logical ? std::to_string(*tile.logical) : "null") +
           ",\"physical\":" + std::to_string(tile.physical) + ",\"row\":" + std::to_string(row_of(tile.physical)) +
           ",\"position\":" + std::to_string(position_of(tile.physical)) +
           ",\"exchange_cycles\":" + std::to_string(tile.busy[0]) +
           ",\"compute_cycles\":" + std::to_string(tile.busy[1]) + ",\"busy_cycles\":" + std::to_string(tile.total()) +
           "}";
  }
  out += ']';
}

}  // namespace

std::string summary_text(const Summary& summary) {
  std::string out;
  out += "schema version: " + std::to_string(Summary::kSchemaVersion) + "\n";
  out += "clock: " + std::to_string(summary.clock_hz) + " Hz\n";
  out += "tiles: " + std::to_string(summary.tile_entries) + "\n";
  out += "samples: " + std::to_string(summary.samples) + "\n";
  // The test below is for presence, not size: a value of 0 that is present still prints as "0.000
  // us".
  const auto us = summary.microseconds(summary.span());
  out += "span: " + std::to_string(summary.span()) + " cycles, " +
         (us ? fixed(*us, 3) + " us" : "no time without a clock") + " (cycle " + std::to_string(summary.first_cycle) +
         " to " + std::to_string(summary.last_cycle) + ")\n";
  out += "samples with end_cycle before start_cycle: " + std::to_string(summary.backwards) +
         (summary.backwards > 0 ? " (left out of every other figure)\n" : "\n");

  // The count comes from the tiles held in the summary, whereas the "tiles:" line above prints
  // tile_entries.
  out += "\nbusy cycles by kind (share: of the span times " + std::to_string(summary.tiles.size()) + " tiles):\n";
  std::vector<std::vector<std::string>> kinds = {{"kind", "busy cycles", "share"}};
  for (const ProfileStepKind kind : kKindOrder) {
    // The kind's enum value is the index into busy, so renumbering the enum changes which figure
    // is read.
    kinds.push_back(
        {kind_name(kind), std::to_string(summary.busy[static_cast<std::size_t>(kind)]), percent(summary.share(kind))});
  }
  out += table(kinds);

  out += "\noperations, most busy cycles first:\n";
  std::vector<std::vector<std::string>> operations = {{"operation", "samples", "busy cycles"}};
  // Nothing is sorted here: the heading's promise holds only if summary.operations already arrives
  // with the busiest first.
  for (const OperationFigures& op : summary.operations) {
    // Names come from the file: quoted, with control bytes escaped, so that
    // none can steer the terminal.
    operations.push_back({base::debug_quoted(op.name), std::to_string(op.samples), std::to_string(op.busy)});
  }
  out += table(operations);

  out += "\nbusiest tiles:\n" + tile_table(summary.busiest(kListedTiles));
  out += "\nidlest tiles:\n" + tile_table(summary.idlest(kListedTiles));
  return out;
}

// The object is put together by hand, so every comma and bracket is placed explicitly. The
// fixed-point figures come from std::to_chars, which ignores the locale and so always writes a
// decimal point, as JSON requires.
std::string summary_json(const Summary& summary) {
  std::string out = "{\"schema_version\":" + std::to_string(Summary::kSchemaVersion);
  out += ",\"clock_hz\":" + std::to_string(summary.clock_hz);
  out += ",\"tiles\":" + std::to_string(summary.tile_entries);
  out += ",\"samples\":" + std::to_string(summary.samples);
  const auto us = summary.microseconds(summary.span());
  out += ",\"span\":{\"first_cycle\":" + std::to_string(summary.first_cycle) +
         ",\"last_cycle\":" + std::to_string(summary.last_cycle) + ",\"cycles\":" + std::to_string(summary.span()) +
         ",\"microseconds\":" + (us ? fixed(*us, 3) : "null") + "}";
  out += ",\"busy\":{";
  for (const ProfileStepKind kind : kKindOrder) {
    if (kind != kKindOrder[0]) out += ',';
    // The share stays a fraction with six decimals here: 0.1234 is written as 0.123400, where the
    // table shows 12.3%.
    out += std::string("\"") + kind_name(kind) +
           "\":{\"cycles\":" + std::to_string(summary.busy[static_cast<std::size_t>(kind)]) +
           ",\"share\":" + fixed(summary.share(kind), 6) + "}";
  }
  out += "},\"operations\":[";
  for (std::size_t i = 0; i < summary.operations.size(); ++i) {
    const OperationFigures& op = summary.operations[i];
    if (i > 0) out += ',';
    // An operation name may hold quotes or control bytes, which would end or break the string if
    // they were not escaped.
    out += "{\"name\":\"" + base::json_escape(op.name) + "\",\"samples\":" + std::to_string(op.samples) +
           ",\"busy_cycles\":" + std::to_string(op.busy) + "}";
  }
  out += "],\"busiest_tiles\":";
  append_json_tiles(out, summary.busiest(kListedTiles));
  out += ",\"idlest_tiles\":";
  append_json_tiles(out, summary.idlest(kListedTiles));
  out += ",\"end_before_start\":" + std::to_string(summary.backwards) + "}\n";
  return out;
}

}  // namespace vrk::profile
