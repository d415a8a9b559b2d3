// The trace: valid JSON with one named track per tile and one complete
// event per sample whose times follow from the clock.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <map>

#include "support.h"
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

  // Tracks: each distinct tile once, by physical number, named with both numbers.
  std::vector<std::pair<std::string, std::string>> names;
  for (const Json* event : events(trace, "M")) {
    if ((*event)["name"].text == "thread_name") {
      names.emplace_back((*event)["tid"].text, (*event)["args"]["name"].text);
    } else if ((*event)["name"].text == "thread_sort_index") {
      EXPECT_EQ((*event)["args"]["sort_index"].text, (*event)["tid"].text);
    }
  }
  EXPECT_EQ(names,
            (std::vector<std::pair<std::string, std::string>>{
                {"0", "tile 0 (physical 0)"}, {"651", "tile 255 (physical 651)"}, {"5000", "tile - (physical 5000)"}}));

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

TEST(Trace, NamesWithSpecialsStayValidJson) {
  const std::string name = "x\"y\\z</script>&\n\r\t\b\f\x01\x1f\x7f \xe2\x9c\x93";
  const ProfileReport report{1'000'000, {{3, {sample(name, ProfileStepKind::Compute, 1, 2)}}}};
  const Json trace = parse_json(trace_of(report).text);
  EXPECT_EQ((*events(trace, "X").at(0))["name"].text, name);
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
