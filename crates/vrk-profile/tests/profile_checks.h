// Checks of vrk-profile's outputs shared by its tests: the JSON comparison
// against its table, and the heat map's legends read back from the document
// and its picture. Builds on support.h. Single-threaded.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support.h"
#include "vrk/base/escape.h"

namespace vrk::profile::testing {

// The rows of a comparison table by figure name: old, new and new/old.
// The three last cells hold no blanks, so a name keeps any of its own.
inline std::map<std::string, std::vector<std::string>> comparison_rows(const std::string& text) {
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("  ")) continue;
    std::vector<std::string> cells;
    std::size_t end = line.size();
    for (int cell = 0; cell < 3; ++cell) {
      const std::size_t start = line.rfind(' ', end - 1) + 1;
      cells.insert(cells.begin(), line.substr(start, end - start));
      end = line.find_last_not_of(' ', start - 1) + 1;
    }
    out[line.substr(2, end - 2)] = cells;
  }
  return out;
}

// Throws unless the JSON comparison holds exactly the table's figures: the
// same rows with the same old, new and ratio (null where the table has
// "-"), and the same tiles found in only one profile.
inline void require_json_matches_table(const std::string& json_text, const std::string& table_text) {
  const Json json = parse_json(json_text);
  std::map<std::string, std::vector<std::string>> from_json;
  const auto cell = [](const Json& value) { return value.type == Json::Type::Null ? std::string("-") : value.text; };
  const auto add = [&](const std::string& name, const Json& figure) {
    from_json[name] = {cell(figure["old"]), cell(figure["new"]), cell(figure["ratio"])};
  };
  add("span cycles", json["span"]["cycles"]);
  add("span us", json["span"]["microseconds"]);
  add("samples", json["samples"]);
  add("exchange busy cycles", json["busy"]["exchange"]);
  add("compute busy cycles", json["busy"]["compute"]);
  add("samples with end before start", json["end_before_start"]);
  for (const Json& op : json["operations"].items) {
    add("operation " + base::debug_quoted(op["name"].text) + " busy cycles", op["busy_cycles"]);
  }
  auto table = comparison_rows(table_text);
  table.erase("figure");
  if (from_json != table) throw std::runtime_error("the JSON's figures differ from the table's:\n" + table_text);

  for (const char* side : {"old", "new"}) {
    const std::string prefix = std::string("tiles only in ") + side + ": ";
    const std::size_t at = table_text.find(prefix);
    if (at == std::string::npos) throw std::runtime_error("no line " + prefix);
    const std::string line = table_text.substr(at + prefix.size(), table_text.find('\n', at) - at - prefix.size());
    const auto& tiles = json[std::string("tiles_only_in_") + side].items;
    std::string listed = std::to_string(tiles.size());
    for (std::size_t i = 0; i < tiles.size() && i < 16; ++i) {
      listed += (i == 0 ? ": tile " : ", tile ") + cell(tiles[i]["logical"]) + " (physical " +
                tiles[i]["physical"].text + ")";
    }
    if (tiles.size() > 16) listed += ", and " + std::to_string(tiles.size() - 16) + " more";
    if (listed != line) throw std::runtime_error("tiles only in " + std::string(side) + ": " + listed + " vs " + line);
  }
}

// A text element of an SVG document: its position, anchor and content.
struct SvgText {
  int x = 0;
  int y = 0;
  std::string anchor;  // "start" when not given
  std::string text;
};

// What a heat map legend says, read from its <g id="legend-KIND"> group:
// the words above the bar at its left and its right, and the labels below
// it, left to right.
struct Legend {
  std::string title;
  std::string maximum;
  std::vector<SvgText> ticks;
};

inline std::string svg_attribute(std::string_view element, std::string_view name) {
  const std::string key = " " + std::string(name) + "=\"";
  const std::size_t at = element.find(key);
  if (at == std::string_view::npos) return {};
  const std::size_t start = at + key.size();
  return std::string(element.substr(start, element.find('"', start) - start));
}

inline Legend legend_of(const std::string& svg, package::ProfileStepKind kind) {
  const std::string open = "<g id=\"legend-" + std::string(kind_name(kind)) + "\">";
  const std::size_t begin = svg.find(open);
  if (begin == std::string::npos) throw std::runtime_error("no " + open);
  const std::string_view group = std::string_view(svg).substr(begin, svg.find("</g>", begin) - begin);
  const int bar_top = HeatmapLayout::legend(kind).y;
  Legend legend;
  for (std::size_t at = group.find("<text "); at != std::string_view::npos; at = group.find("<text ", at + 1)) {
    const std::size_t content = group.find('>', at) + 1;
    const std::string_view element = group.substr(at, content - at);
    SvgText text{std::stoi(svg_attribute(element, "x")), std::stoi(svg_attribute(element, "y")),
                 svg_attribute(element, "text-anchor"),
                 std::string(group.substr(content, group.find("</text>", content) - content))};
    if (text.anchor.empty()) text.anchor = "start";
    if (text.y > bar_top + HeatmapLayout::kLegendHeight) {
      legend.ticks.push_back(std::move(text));
    } else if (text.y < bar_top) {
      (text.anchor == "end" ? legend.maximum : legend.title) = text.text;
    }
  }
  return legend;
}

// The cycles a legend's label stands for: digits, with a k, M, G, T, P or
// E for whole thousands, millions, ...
inline std::uint64_t label_cycles(const std::string& label) {
  std::size_t digits = 0;
  const std::uint64_t number = std::stoull(label, &digits);
  const std::string prefix = label.substr(digits);
  const std::string prefixes = "kMGTPE";
  if (prefix.empty()) return number;
  const std::size_t at = prefixes.find(prefix);
  if (prefix.size() != 1 || at == std::string::npos) throw std::runtime_error("not a legend label: " + label);
  std::uint64_t unit = 1;
  for (std::size_t i = 0; i <= at; ++i) unit *= 1000;
  return number * unit;
}

// Throws unless the rendered legend of `kind` is that of a panel on
// `scale`: the scale's kind in plain words, the busiest tile's cycles over
// the bar, the least labelled at the bar's start, and round values after
// it, rising left to right, each at its place on the scale and, under it,
// the bar in the colour the cells of that many cycles get. A scale that
// spans anything has at least three labels.
inline void require_legend(const std::string& svg, const Picture& picture, package::ProfileStepKind kind,
                           const HeatScale& scale) {
  const Legend legend = legend_of(svg, kind);
  const std::string where = std::string(kind_name(kind)) + " legend: ";
  const std::string title = "busy cycles in " + std::string(kind_name(kind)) + " steps, " +
                            (scale.logarithmic() ? "logarithmic" : "linear") + " scale";
  if (legend.title != title) throw std::runtime_error(where + "title '" + legend.title + "'");
  const std::string maximum =
      scale.most() == 0 ? "no busy cycles" : "busiest tile: " + std::to_string(scale.most()) + " cycles";
  if (legend.maximum != maximum) throw std::runtime_error(where + "maximum '" + legend.maximum + "'");
  if (legend.ticks.empty() || label_cycles(legend.ticks[0].text) != scale.least()) {
    throw std::runtime_error(where + "the bar does not start at the least, " + std::to_string(scale.least()));
  }
  if (scale.most() > scale.least() && legend.ticks.size() < 3) {
    throw std::runtime_error(where + "only " + std::to_string(legend.ticks.size()) + " labels");
  }
  const int bar_middle = HeatmapLayout::legend(kind).y + HeatmapLayout::kLegendHeight / 2;
  std::uint64_t previous = 0;
  for (std::size_t i = 0; i < legend.ticks.size(); ++i) {
    const SvgText& tick = legend.ticks[i];
    const std::uint64_t cycles = label_cycles(tick.text);
    if (i > 0 && cycles <= previous) throw std::runtime_error(where + "label '" + tick.text + "' out of order");
    previous = cycles;
    const int x =
        HeatmapLayout::kLeft + static_cast<int>(std::lround(scale.position(cycles) * HeatmapLayout::kLegendWidth));
    if (tick.x != x) throw std::runtime_error(where + "label '" + tick.text + "' at x " + std::to_string(tick.x));
    // The gradient is drawn by the renderer, the cells from scale_colour:
    // they agree to within the bar's pixel steps.
    const Rgb drawn = picture.at(std::min(x, HeatmapLayout::kLeft + HeatmapLayout::kLegendWidth - 1), bar_middle);
    const Rgb want = scale_colour(scale.position(cycles));
    const auto near = [](std::uint8_t a, std::uint8_t b) { return std::abs(int{a} - int{b}) <= 4; };
    if (!near(drawn.r, want.r) || !near(drawn.g, want.g) || !near(drawn.b, want.b)) {
      throw std::runtime_error(where + "the bar under '" + tick.text + "' is " + hex_colour(drawn) + ", cells of " +
                               std::to_string(cycles) + " cycles are " + hex_colour(want));
    }
  }
}

// A panel's scale from the busy cycles of `kind` of the summary's card
// tiles that have samples.
inline HeatScale panel_scale(const Summary& summary, package::ProfileStepKind kind) {
  std::vector<std::uint64_t> values;
  for (const TileFigures& tile : summary.tiles) {
    if (tile.physical < exchange::kTileCount && tile.samples > 0) {
      values.push_back(tile.busy[static_cast<std::size_t>(kind)]);
    }
  }
  std::sort(values.begin(), values.end());
  if (values.empty()) return HeatScale(0, 0, 0);
  const auto above_zero = std::upper_bound(values.begin(), values.end(), std::uint64_t{0});
  return HeatScale(values.front(), above_zero == values.end() ? 0 : *above_zero, values.back());
}

// A time the trace writes, "X.YYY" microseconds, as whole nanoseconds.
inline std::uint64_t trace_nanoseconds(const Json& number) {
  const std::string& text = number.text;
  const std::size_t point = text.find('.');
  if (number.type != Json::Type::Number || point == std::string::npos || text.size() - point != 4) {
    throw std::runtime_error("not a time with three decimals: " + text);
  }
  return std::stoull(text.substr(0, point) + text.substr(point + 1));
}

// Throws unless no complete event of a track ends after the next one on the
// track begins, with ts + dur added in double precision as a viewer adds
// them. Tracks are (pid, tid); the events of each are taken by ts.
inline void require_no_overlap(const Json& trace) {
  std::map<std::pair<std::string, std::string>, std::vector<const Json*>> tracks;
  for (const Json& event : trace["traceEvents"].items) {
    if (event["ph"].text == "X") tracks[{event["pid"].text, event["tid"].text}].push_back(&event);
  }
  for (auto& [track, events] : tracks) {
    std::stable_sort(events.begin(), events.end(),
                     [](const Json* a, const Json* b) { return (*a)["ts"].number < (*b)["ts"].number; });
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
      const Json& slice = *events[i];
      const Json& next = *events[i + 1];
      if (slice["ts"].number + slice["dur"].number > next["ts"].number) {
        throw std::runtime_error("on track " + track.first + "/" + track.second + " the slice at " + slice["ts"].text +
                                 " lasting " + slice["dur"].text + " ends after the next begins at " + next["ts"].text);
      }
    }
  }
}

// Throws unless every slice of the trace touches the next on its track
// where their cycles touch, and overlaps none, in each way a viewer adds
// the times, in double precision: ts + dur as the file has them (the
// developer tools' trace engine, Perfetto), and after subtracting the
// track's first ts (speedscope) or the file's. No slice may sit at ts 0,
// which some viewers leave out of the trace's window. Tracks are (pid,
// tid); the slices of each are taken by ts.
inline void require_exact_in_viewers(const Json& trace) {
  std::map<std::pair<std::string, std::string>, std::vector<const Json*>> tracks;
  double file_first = 0;
  bool any = false;
  for (const Json& event : trace["traceEvents"].items) {
    if (event["ph"].text != "X") continue;
    if (event["ts"].number == 0) throw std::runtime_error("a slice at ts 0: " + event["name"].text);
    file_first = any ? std::min(file_first, event["ts"].number) : event["ts"].number;
    any = true;
    tracks[{event["pid"].text, event["tid"].text}].push_back(&event);
  }
  for (auto& [track, events] : tracks) {
    std::stable_sort(events.begin(), events.end(),
                     [](const Json* a, const Json* b) { return (*a)["ts"].number < (*b)["ts"].number; });
    const double track_first = (*events.front())["ts"].number;
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
      const Json& slice = *events[i];
      const Json& next = *events[i + 1];
      const bool touching = slice["args"]["end_cycle"].text == next["args"]["start_cycle"].text;
      for (const auto& [viewer, first] :
           {std::pair{"as written", 0.0}, std::pair{"from the track's first ts", track_first},
            std::pair{"from the file's first ts", file_first}}) {
        const double end = (slice["ts"].number - first) + slice["dur"].number;
        const double begin = next["ts"].number - first;
        if (end > begin || (touching && end != begin)) {
          throw std::runtime_error(std::string(viewer) + ", on track " + track.first + "/" + track.second +
                                   " the slice at " + slice["ts"].text + " lasting " + slice["dur"].text +
                                   (end > begin ? " overlaps" : " does not touch") + " the next at " + next["ts"].text);
        }
      }
    }
  }
}

// The deepest stack of one evented profile of a speedscope file; throws
// unless its frames open and close in time order, within the profile's
// values, each close ending the frame on top, none left open.
inline std::size_t speedscope_depth(const Json& profile, std::size_t frames) {
  std::vector<std::string> stack;
  std::size_t deepest = 0;
  double now = profile["startValue"].number;
  const std::string where = "speedscope profile " + profile["name"].text + ": ";
  for (const Json& event : profile["events"].items) {
    const double at = event["at"].number;
    const std::string& frame = event["frame"].text;
    if (at < now || at > profile["endValue"].number) throw std::runtime_error(where + "an event out of time order");
    if (std::stoull(frame) >= frames) throw std::runtime_error(where + "frame " + frame + " is not in the file");
    now = at;
    if (event["type"].text == "O") {
      stack.push_back(frame);
      deepest = std::max(deepest, stack.size());
    } else if (event["type"].text == "C" && !stack.empty() && stack.back() == frame) {
      stack.pop_back();
    } else {
      throw std::runtime_error(where + "frame " + frame + " closed while not on top");
    }
  }
  if (!stack.empty()) throw std::runtime_error(where + "frames left open");
  return deepest;
}

// Throws unless the trace's processes are the card's rows and its threads
// the tiles: a process "row R" (sorted by R) for each row that has tiles,
// every tile's thread "tile L (physical P)" under the process of its own
// row (sorted by its position), metadata events with exactly the members
// the format gives them, and every slice on a named tile's track.
inline void require_tracks_by_row(const Json& trace, const TileNames& names) {
  std::map<std::string, std::string> row_of_pid;  // pid -> "row R"
  std::map<std::string, std::string> pid_of_tid;
  std::map<std::string, int> sort_indexes;  // "pid" or "pid/tid" -> how many sort indexes
  const auto members = [](const Json& event) {
    std::vector<std::string> out;
    out.reserve(event.members.size());
    for (const auto& member : event.members) out.push_back(member.name);
    return out;
  };
  const std::vector<std::string> process_members = {"name", "ph", "pid", "args"};
  const std::vector<std::string> thread_members = {"name", "ph", "pid", "tid", "args"};
  for (const Json& event : trace["traceEvents"].items) {
    if (event["ph"].text != "M") continue;
    const std::string& name = event["name"].text;
    const std::string& pid = event["pid"].text;
    const bool process = name == "process_name" || name == "process_sort_index";
    if (members(event) != (process ? process_members : thread_members) || event["args"].members.size() != 1) {
      throw std::runtime_error("metadata event " + name + " of pid " + pid + " has other members");
    }
    if (name == "process_name") {
      row_of_pid[pid] = event["args"]["name"].text;
    } else if (name == "process_sort_index") {
      if (row_of_pid.count(pid) == 0 || row_of_pid[pid] != "row " + event["args"]["sort_index"].text) {
        throw std::runtime_error("process " + pid + " sorted other than by its row");
      }
      ++sort_indexes[pid];
    } else if (name == "thread_name" || name == "thread_sort_index") {
      const std::string& tid = event["tid"].text;
      const auto physical = static_cast<std::uint32_t>(std::stoul(tid));
      if (row_of_pid.count(pid) == 0 || row_of_pid[pid] != "row " + std::to_string(row_of(physical))) {
        throw std::runtime_error("tile " + tid + " is not under the process of row " +
                                 std::to_string(row_of(physical)));
      }
      if (name == "thread_sort_index") {
        if (event["args"]["sort_index"].text != std::to_string(position_of(physical))) {
          throw std::runtime_error("tile " + tid + " sorted other than by its position");
        }
        ++sort_indexes[pid + "/" + tid];
        continue;
      }
      const auto logical = names.logical(physical);
      const std::string want =
          "tile " + (logical ? std::to_string(*logical) : std::string("-")) + " (physical " + tid + ")";
      if (event["args"]["name"].text != want || pid_of_tid.count(tid) > 0) {
        throw std::runtime_error("thread " + tid + " named '" + event["args"]["name"].text + "' or twice");
      }
      pid_of_tid[tid] = pid;
    } else {
      throw std::runtime_error("unexpected metadata event " + name);
    }
  }
  for (const auto& [pid, row] : row_of_pid) {
    if (sort_indexes[pid] != 1) throw std::runtime_error("process " + pid + " without one sort index");
  }
  for (const auto& [tid, pid] : pid_of_tid) {
    if (sort_indexes[pid + "/" + tid] != 1) throw std::runtime_error("thread " + tid + " without one sort index");
  }
  for (const Json& event : trace["traceEvents"].items) {
    if (event["ph"].text != "X") continue;
    const auto found = pid_of_tid.find(event["tid"].text);
    if (found == pid_of_tid.end() || found->second != event["pid"].text) {
      throw std::runtime_error("a slice of tile " + event["tid"].text + " is off its track");
    }
  }
}

}  // namespace vrk::profile::testing
