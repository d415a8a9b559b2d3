// The trace: valid JSON with one process per row of the card, one named
// track per tile, and one complete event per sample whose times follow from
// the clock and never overlap where the cycles touch.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <map>

#include "profile_checks.h"
#include "vrk/profile.h"
#include "vrk/testing/json.h"

namespace vrk::profile {
namespace {

using package::ProfileReport;
using package::ProfileStepKind;
using package::testing::sample;
using vrk::testing::Json;
using vrk::testing::parse_json;

// The whole trace as one string, and how many pieces the sink got.
struct Written {
  std::string text;
  std::size_t pieces = 0;
};

Written trace_of(const ProfileReport& report) {
  Written out;
  const auto done = write_trace(report, TileNames::k410(), [&](std::string_view piece) {
    out.text += piece;
    ++out.pieces;
    return 0;
  });
  if (!done) throw std::runtime_error("write_trace failed");
  return out;
}

std::vector<const Json*> events(const Json& trace, std::string_view phase) {
  std::vector<const Json*> out;
  for (const Json& event : trace["traceEvents"].items) {
    if (event["ph"].text == phase) out.push_back(&event);
  }
  return out;
}

TEST(Trace, OneTrackPerTileAndOneEventPerSample) {
  // 1.33 GHz, as the card's clock: times are fractions of a microsecond.
  const ProfileReport report{1'330'000'000,
                             {
                                 {651,
                                  {sample("load", ProfileStepKind::Exchange, 100, 1430, 0, 1, 0),
                                   sample("mul", ProfileStepKind::Compute, 1430, 1558, 1, 2, 3)}},
                                 {0, {sample("mul", ProfileStepKind::Compute, 4000000000u, 4294967295u, 7, 8, 9)}},
                                 {5000, {}},
                                 {651, {sample("sum", ProfileStepKind::Compute, 50, 10, 2, 3, 4)}},
                             }};
  const Json trace = parse_json(trace_of(report).text);

  // Tracks: each distinct tile once, under the process of its row.
  testing::require_tracks_by_row(trace, TileNames::k410());
  std::vector<std::vector<std::string>> processes;
  std::vector<std::vector<std::string>> threads;
  for (const Json* event : events(trace, "M")) {
    if ((*event)["name"].text == "process_name") {
      processes.push_back({(*event)["pid"].text, (*event)["args"]["name"].text});
    } else if ((*event)["name"].text == "thread_name") {
      threads.push_back({(*event)["pid"].text, (*event)["tid"].text, (*event)["args"]["name"].text});
    }
  }
  EXPECT_EQ(processes, (std::vector<std::vector<std::string>>{{"1", "row 0"}, {"11", "row 10"}, {"79", "row 78"}}));
  EXPECT_EQ(threads, (std::vector<std::vector<std::string>>{{"1", "0", "tile 0 (physical 0)"},
                                                            {"11", "651", "tile 255 (physical 651)"},
                                                            {"79", "5000", "tile - (physical 5000)"}}));

  // Events: one per sample, in file order, times from the clock.
  const auto complete = events(trace, "X");
  ASSERT_EQ(complete.size(), 4u);
  struct Expected {
    std::string name, category, tid;
    std::uint32_t start, end, local_index, phase, epoch;
  };
  const Expected expected[] = {
      {"load", "exchange", "651", 100, 1430, 0, 1, 0},
      {"mul", "compute", "651", 1430, 1558, 1, 2, 3},
      {"mul", "compute", "0", 4000000000u, 4294967295u, 7, 8, 9},
      {"sum", "compute", "651", 50, 10, 2, 3, 4},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    const Json& event = *complete[i];
    const Expected& want = expected[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(event["name"].text, want.name);
    EXPECT_EQ(event["cat"].text, want.category);
    EXPECT_EQ(event["tid"].text, want.tid);
    EXPECT_NEAR(event["ts"].number, want.start / 1330.0, 0.0005);
    const double duration = want.end < want.start ? 0 : (want.end - want.start) / 1330.0;
    EXPECT_NEAR(event["dur"].number, duration, 0.0011);
    EXPECT_EQ(event["args"]["start_cycle"].text, std::to_string(want.start));
    EXPECT_EQ(event["args"]["end_cycle"].text, std::to_string(want.end));
    EXPECT_EQ(event["args"]["local_index"].text, std::to_string(want.local_index));
    EXPECT_EQ(event["args"]["phase"].text, std::to_string(want.phase));
    EXPECT_EQ(event["args"]["epoch"].text, std::to_string(want.epoch));
    EXPECT_EQ(event["args"].has("end_before_start"), want.end < want.start);
  }
  EXPECT_EQ((*complete[3])["dur"].text, "0.000");
}

// Chains of slices that touch in cycles, at clocks whose microseconds are
// inexact in binary, and up to the end of the 32-bit counter: every slice
// touches the next and overlaps none however a viewer adds the times, and
// every time is the clock's to the nearest 2^-10 us, written exactly, a
// microsecond later since one tile starts at cycle 0.
TEST(Trace, TouchingSlicesNeverOverlap) {
  const std::uint32_t lengths[] = {1, 7, 128, 1000, 12345, 3};
  for (const std::uint64_t clock : {1'330'000'000ull, 1'000'000'000ull, 3'000'000'000ull, 999'999'937ull, 1'000ull}) {
    SCOPED_TRACE(clock);
    ProfileReport report{clock, {}};
    for (const std::uint32_t first : {0u, 1'000'003u, 4'000'000'000u}) {
      auto& tile = report.tiles.emplace_back();
      tile.physical_tile = static_cast<std::uint32_t>(report.tiles.size() - 1);
      std::uint32_t cycle = first;
      for (std::size_t i = 0; i < 300 && cycle < 4'294'000'000u; ++i) {
        const std::uint32_t end = cycle + lengths[i % std::size(lengths)];
        tile.samples.push_back(
            sample("op", i % 2 == 0 ? ProfileStepKind::Exchange : ProfileStepKind::Compute, cycle, end));
        cycle = end;
      }
    }
    const Json trace = parse_json(trace_of(report).text);
    testing::require_no_overlap(trace);
    testing::require_exact_in_viewers(trace);

    // ts is the start's time in ticks of 2^-10 us, rounded to the nearest,
    // plus the microsecond; dur is the end's ticks less the start's.
    const auto nearest_tick = [clock](std::uint64_t cycle) {
      const auto twice_clock = static_cast<unsigned __int128>(clock) * 2;
      return static_cast<std::uint64_t>((static_cast<unsigned __int128>(cycle) * 2'000'000 * 1024 + clock) /
                                        twice_clock) +
             1024;
    };
    for (const Json* event : events(trace, "X")) {
      const double ts = (*event)["ts"].number * 1024;
      const double dur = (*event)["dur"].number * 1024;
      const std::uint64_t start = nearest_tick(std::stoull((*event)["args"]["start_cycle"].text));
      const std::uint64_t end = nearest_tick(std::stoull((*event)["args"]["end_cycle"].text));
      ASSERT_EQ(ts, static_cast<double>(start)) << (*event)["ts"].text;
      ASSERT_EQ(dur, static_cast<double>(end - start)) << (*event)["ts"].text << " + " << (*event)["dur"].text;
      // Written as the exact decimal, with at least three decimals.
      for (const char* member : {"ts", "dur"}) {
        const std::string& text = (*event)[member].text;
        ASSERT_GE(text.size() - text.find('.'), 4u) << text;
        ASSERT_TRUE(text.size() - text.find('.') == 4 || text.back() != '0') << text;
      }
    }
  }
}

// Times are exact however slow the clock: at 1 Hz a cycle is a second, and
// the last cycles of the 32-bit counter still add up exactly. A profile
// that does not start at cycle 0 keeps its times as they are.
TEST(Trace, ExactAtEveryClock) {
  for (const std::uint64_t clock : {1ull, 7ull, 1'000ull, 33'333ull}) {
    SCOPED_TRACE(clock);
    const ProfileReport report{
        clock,
        {{0,
          {sample("a", ProfileStepKind::Exchange, 5, 6), sample("b", ProfileStepKind::Compute, 6, 9),
           sample("c", ProfileStepKind::Compute, 4'294'967'000u, 4'294'967'294u),
           sample("d", ProfileStepKind::Exchange, 4'294'967'294u, 4'294'967'295u)}}}};
    const Json trace = parse_json(trace_of(report).text);
    testing::require_exact_in_viewers(trace);
    for (const Json* event : events(trace, "X")) {
      const double start = std::stod((*event)["args"]["start_cycle"].text) * 1e6 / static_cast<double>(clock);
      EXPECT_NEAR((*event)["ts"].number, start, 0.5) << (*event)["ts"].text;
    }
  }
}

TEST(Trace, NamesWithSpecialsStayValidJson) {
  const std::string name = "x\"y\\z</script>&\n\r\t\b\f\x01\x1f\x7f \xe2\x9c\x93";
  const ProfileReport report{1'000'000, {{3, {sample(name, ProfileStepKind::Compute, 1, 2)}}}};
  const Json trace = parse_json(trace_of(report).text);
  EXPECT_EQ((*events(trace, "X").at(0))["name"].text, name);
}

// Every event carries its own sample's name, escaped, however the order of
// names changes from tile to tile and within one: names that differ in one
// byte, a name that needs escaping, short and long ones.
TEST(Trace, EveryEventNamesItsSample) {
  const std::string names[] = {"ld",
                               "block_matmul_a",
                               "block_matmul_b",
                               "gather\"partials\n",
                               "sum_partials",
                               "broadcast_b_blocks_to_rows_and_columns"};
  ProfileReport report{1'000'000, {}};
  std::vector<std::string> expected;
  for (std::uint32_t t = 0; t < 40; ++t) {
    auto& entry = report.tiles.emplace_back();
    entry.physical_tile = (t * 37) % 1472;
    for (std::uint32_t s = 0; s < 2 + t % 7; ++s) {
      const std::string& name = names[(t % 3 == 0 ? s : s * (t % 4 + 1) + t / 5) % std::size(names)];
      entry.samples.push_back(sample(name, ProfileStepKind::Exchange, s * 10, s * 10 + 7));
      expected.push_back(name);
    }
  }
  const Json trace = parse_json(trace_of(report).text);
  const auto complete = events(trace, "X");
  ASSERT_EQ(complete.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ((*complete[i])["name"].text, expected[i]) << i;
}

// A profile larger than one chunk arrives in several pieces that join
// into one valid document.
TEST(Trace, LargeProfilesArriveInChunks) {
  ProfileReport report{1'000'000, {}};
  const char* names[] = {"load_a_blocks", "block_matmul", "a_much_longer_operation_name_than_usual"};
  for (std::uint32_t tile = 0; tile < 64; ++tile) {
    auto& entry = report.tiles.emplace_back();
    entry.physical_tile = tile;
    for (std::uint32_t s = 0; s < 200; ++s) {
      entry.samples.push_back(sample(names[(tile + s) % 3], ProfileStepKind::Exchange, s * 10, s * 10 + 7));
    }
  }
  const Written written = trace_of(report);
  EXPECT_GT(written.pieces, 1u);
  const Json trace = parse_json(written.text);
  EXPECT_EQ(events(trace, "X").size(), 64u * 200u);
}

Written speedscope_of(const ProfileReport& report, std::string_view title = "p.capnp") {
  Written out;
  const auto done = write_speedscope(report, TileNames::k410(), title, [&](std::string_view piece) {
    out.text += piece;
    ++out.pieces;
    return 0;
  });
  if (!done) throw std::runtime_error("write_speedscope failed");
  return out;
}

// speedscope's own format: the operations as shared frames, one profile
// per tile in physical order with both entries of a tile listed twice, on
// one time axis in nanoseconds; samples that end before they start left
// out, and a sample that overlaps another without lying inside it started
// where that one ends.
TEST(Speedscope, OneProfilePerTileFramesByOperation) {
  const std::string special = "x\"y\\z\n</script>";
  const ProfileReport report{
      1'000'000'000,
      {{651, {sample("load", ProfileStepKind::Exchange, 100, 200), sample("mul", ProfileStepKind::Compute, 200, 300)}},
       {0,
        {sample("mul", ProfileStepKind::Compute, 50, 400), sample(special, ProfileStepKind::Compute, 60, 70),
         sample("load", ProfileStepKind::Exchange, 350, 500), sample("sum", ProfileStepKind::Compute, 9, 3)}},
       {651, {sample("sum", ProfileStepKind::Compute, 300, 310)}},
       {5000, {}}}};
  const Json file = parse_json(speedscope_of(report, "gemm \"128\".capnp").text);
  EXPECT_EQ(file["$schema"].text, "https://www.speedscope.app/file-format-schema.json");
  EXPECT_EQ(file["name"].text, "gemm \"128\".capnp");
  std::vector<std::string> frames;
  for (const Json& frame : file["shared"]["frames"].items) frames.push_back(frame["name"].text);
  // In the order tiles by physical number first meet them; "sum" only ends
  // before it starts on tile 0.
  EXPECT_EQ(frames, (std::vector<std::string>{"mul", special, "load", "sum"}));

  const auto& profiles = file["profiles"].items;
  ASSERT_EQ(profiles.size(), 3u);
  const auto events = [&](const Json& profile) {
    std::vector<std::string> out;
    for (const Json& event : profile["events"].items) {
      out.push_back(event["type"].text + frames.at(std::stoul(event["frame"].text)) + "@" + event["at"].text);
    }
    return out;
  };
  using Events = std::vector<std::string>;
  EXPECT_EQ(profiles[0]["name"].text, "row 0, tile 0 (physical 0)");
  EXPECT_EQ(events(profiles[0]),
            (Events{"Omul@50", "O" + special + "@60", "C" + special + "@70", "Cmul@400", "Oload@400", "Cload@500"}));
  EXPECT_EQ(profiles[1]["name"].text, "row 10, tile 255 (physical 651)");
  EXPECT_EQ(events(profiles[1]), (Events{"Oload@100", "Cload@200", "Omul@200", "Cmul@300", "Osum@300", "Csum@310"}));
  EXPECT_EQ(profiles[2]["name"].text, "row 78, tile - (physical 5000)");
  EXPECT_TRUE(profiles[2]["events"].items.empty());
  for (const Json& profile : profiles) {
    EXPECT_EQ(profile["type"].text, "evented");
    EXPECT_EQ(profile["unit"].text, "nanoseconds");
    EXPECT_EQ(profile["startValue"].text, "50");
    EXPECT_EQ(profile["endValue"].text, "500");
    EXPECT_LE(testing::speedscope_depth(profile, frames.size()), 2u);
  }

  // Nanoseconds rounded to the nearest at a clock inexact in them.
  const ProfileReport slow{
      1'330'000'000,
      {{3, {sample("a", ProfileStepKind::Exchange, 0, 864), sample("b", ProfileStepKind::Compute, 864, 1000)}}}};
  const Json at_clock = parse_json(speedscope_of(slow).text);
  EXPECT_EQ(events(at_clock["profiles"].items.at(0)).size(), 4u);
  EXPECT_EQ(at_clock["profiles"].items.at(0)["events"].items.at(1)["at"].text, "650");
  EXPECT_EQ(at_clock["profiles"].items.at(0)["events"].items.at(3)["at"].text, "752");
}

TEST(Speedscope, LargeProfilesArriveInChunksAndSinkErrorsStopIt) {
  ProfileReport report{1'000'000, {}};
  for (std::uint32_t tile = 0; tile < 1472; ++tile) {
    auto& entry = report.tiles.emplace_back();
    entry.physical_tile = tile;
    for (std::uint32_t s = 0; s < 40; ++s)
      entry.samples.push_back(sample("op", ProfileStepKind::Compute, s * 10, s * 10 + 10));
  }
  const Written written = speedscope_of(report);
  EXPECT_GT(written.pieces, 1u);
  const Json file = parse_json(written.text);
  ASSERT_EQ(file["profiles"].items.size(), 1472u);
  for (const Json& profile : file["profiles"].items) EXPECT_EQ(testing::speedscope_depth(profile, 1), 1u);

  int calls = 0;
  const auto failed = write_speedscope(report, TileNames::k410(), "p", [&](std::string_view) {
    ++calls;
    return EIO;
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, EIO);
  EXPECT_EQ(calls, 1);
  const ProfileReport no_clock{0, {}};
  const auto refused = write_speedscope(no_clock, TileNames::k410(), "p", [](std::string_view) { return 0; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TraceError::Kind::NoClock);
}

TEST(Trace, RefusesAProfileWithoutClockAndStopsAtTheFirstSinkError) {
  const ProfileReport no_clock{0, {{0, {sample("a", ProfileStepKind::Exchange, 0, 1)}}}};
  const auto refused = write_trace(no_clock, TileNames::k410(), [](std::string_view) { return 0; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TraceError::Kind::NoClock);

  ProfileReport report{1000, {}};
  for (std::uint32_t tile = 0; tile < 1472; ++tile) {
    report.tiles.push_back(
        {tile, std::vector<package::CycleSample>(100, sample("op", ProfileStepKind::Compute, 0, 9))});
  }
  int calls = 0;
  const auto failed = write_trace(report, TileNames::k410(), [&](std::string_view) {
    ++calls;
    return ENOSPC;
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, TraceError::Kind::Write);
  EXPECT_EQ(failed.error().code, ENOSPC);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace vrk::profile
