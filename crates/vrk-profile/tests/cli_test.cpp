// The command line, and the real vrk-profile binary end to end: outputs,
// every error path (one line, exit 2, no output file left), and profiles
// of the simulated card's GEMM runner.
#include <fcntl.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "cli.h"
#include "support.h"
#include "vrk/profile.h"
#include "vrk/testing/json.h"
#include "vrk/testing/scratch_folder.h"
#include "vrk/testing/text.h"
#include "vrk/testing/xml.h"

namespace vrk::profile {
namespace {

using package::ProfileReport;
using package::ProfileStepKind;
using package::testing::sample;
using testing::run;
using testing::tool_path;
using vrk::testing::file_text;
using vrk::testing::parse_json;
using vrk::testing::ScratchFolder;
using Action = Command::Action;

TEST(CommandLine, ParsesEachCommandOrNamesTheFault) {
  const struct {
    std::vector<std::string_view> args;
    std::optional<Command> command;
    std::string error;
  } cases[] = {
      {{"summary", "p.capnp"}, Command{Action::Summary, false, {"p.capnp"}, ""}, ""},
      {{"summary", "--json", "p.capnp"}, Command{Action::Summary, true, {"p.capnp"}, ""}, ""},
      {{"summary", "p.capnp", "--json"}, Command{Action::Summary, true, {"p.capnp"}, ""}, ""},
      {{"trace", "p.capnp", "-o", "t.json"}, Command{Action::Trace, false, {"p.capnp"}, "t.json"}, ""},
      {{"heatmap", "-o", "m.svg", "p.capnp"}, Command{Action::Heatmap, false, {"p.capnp"}, "m.svg"}, ""},
      {{"compare", "a", "b"}, Command{Action::Compare, false, {"a", "b"}, ""}, ""},
      {{"--help"}, Command{}, ""},
      {{}, std::nullopt, "missing command"},
      {{"summarise", "p"}, std::nullopt, "unknown command 'summarise'"},
      {{"summary"}, std::nullopt, "missing FILE"},
      {{"summary", "a", "b"}, std::nullopt, "unexpected argument 'b'"},
      {{"summary", "--jsn", "a"}, std::nullopt, "unknown argument '--jsn'"},
      {{"summary", "--json", "--json", "a"}, std::nullopt, "repeated argument '--json'"},
      {{"summary", "a", "-o", "x"}, std::nullopt, "unknown argument '-o'"},
      {{"trace", "p"}, std::nullopt, "missing -o OUT"},
      {{"trace", "p", "-o"}, std::nullopt, "missing OUT after -o"},
      {{"trace", "p", "-o", "x", "-o", "y"}, std::nullopt, "repeated argument '-o'"},
      {{"heatmap", "p", "--json", "-o", "x"}, std::nullopt, "unknown argument '--json'"},
      {{"compare"}, std::nullopt, "missing OLD and NEW"},
      {{"compare", "a"}, std::nullopt, "missing NEW"},
      {{"compare", "a", "b", "c"}, std::nullopt, "unexpected argument 'c'"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_command_line(c.args);
    if (c.command) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(*parsed, *c.command);
    } else {
      ASSERT_FALSE(parsed) << c.error;
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

ProfileReport small_profile(const std::string& operation = "mul") {
  return ProfileReport{
      1'000'000,
      {{0, {sample("load", ProfileStepKind::Exchange, 0, 10), sample(operation, ProfileStepKind::Compute, 10, 30)}},
       {64, {sample(operation, ProfileStepKind::Compute, 5, 45)}}}};
}

TEST(Binary, WritesEachOutput) {
  ScratchFolder scratch;
  const std::string profile = scratch / "p.capnp";
  testing::write_profile(profile, small_profile());
  const ProfileReport report = small_profile();
  const Summary summary = summarize(report, TileNames::k410());

  const auto text = run({tool_path(), "summary", profile});
  EXPECT_EQ(text.exit_code(), 0) << text.err;
  EXPECT_EQ(text.out, summary_text(summary));
  const auto json = run({tool_path(), "summary", "--json", profile});
  EXPECT_EQ(json.out, summary_json(summary));

  const std::string trace = scratch / "t.json";
  const std::string map = scratch / "m.svg";
  EXPECT_EQ(run({tool_path(), "trace", profile, "-o", trace}).exit_code(), 0);
  EXPECT_EQ(run({tool_path(), "heatmap", profile, "-o", map}).exit_code(), 0);
  std::string expected_trace;
  ASSERT_TRUE(write_trace(report, TileNames::k410(), [&](std::string_view piece) {
    expected_trace += piece;
    return 0;
  }));
  EXPECT_EQ(file_text(trace), expected_trace);
  EXPECT_EQ(file_text(map), heatmap_svg(summary, TileNames::k410()));
  // Nothing but the outputs: no temporary file is left behind.
  EXPECT_EQ(scratch.names(), (std::vector<std::string>{"m.svg", "p.capnp", "t.json"}));

  const auto help = run({tool_path(), "--help"});
  EXPECT_EQ(help.exit_code(), 0);
  EXPECT_EQ(help.out, kUsage);
}

TEST(Binary, EveryErrorIsOneLineExitTwoAndLeavesNoOutput) {
  ScratchFolder scratch;
  const std::string good = scratch / "good.capnp";
  const std::string version2 = scratch / "version2.capnp";
  const std::string no_clock = scratch / "no-clock.capnp";
  const std::string missing = scratch / "missing.capnp";
  testing::write_profile(good, small_profile());
  testing::write_profile(version2, small_profile(), 2);
  ProfileReport clockless = small_profile();
  clockless.clock_hz = 0;
  testing::write_profile(no_clock, clockless);
  const std::string out = scratch / "out";
  const std::string no_folder = scratch / "no-such-folder/out";
  const std::string usage = std::string(kUsage);
  const std::string not_found = "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }";

  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "vrk-profile: missing command\n" + usage},
      {{"trace", good}, "vrk-profile: missing -o OUT\n" + usage},
      {{"summary", "--wide", good}, "vrk-profile: unknown argument '--wide'\n" + usage},
      {{"summary", missing}, "vrk-profile: open " + missing + ": " + not_found + "\n"},
      {{"trace", missing, "-o", out}, "vrk-profile: open " + missing + ": " + not_found + "\n"},
      {{"heatmap", version2, "-o", out},
       "vrk-profile: " + version2 + ": Invalid(\"unsupported profile schema version 2\")\n"},
      {{"compare", good, version2},
       "vrk-profile: " + version2 + ": Invalid(\"unsupported profile schema version 2\")\n"},
      {{"compare", missing, version2}, "vrk-profile: open " + missing + ": " + not_found + "\n"},
      {{"trace", no_clock, "-o", out},
       "vrk-profile: " + no_clock + ": clock_hz is 0, so its cycles have no time for a trace\n"},
      {{"trace", good, "-o", no_folder}, "vrk-profile: create " + no_folder + ": " + not_found + "\n"},
      {{"heatmap", good, "-o", scratch.path()},
       "vrk-profile: write " + scratch.path() +
           ": Os { code: 21, kind: Uncategorized, message: \"Is a directory\" }\n"},
  };
  const auto inputs = scratch.names();
  for (const auto& c : cases) {
    std::vector<std::string> argv = {tool_path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto result = run(argv);
    EXPECT_EQ(result.exit_code(), 2) << c.err;
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(scratch.names(), inputs) << c.err;
  }

  // Standard output that cannot take the summary.
  const auto full = run({tool_path(), "summary", good}, vrk::testing::Stdout::file("/dev/full"));
  EXPECT_EQ(full.exit_code(), 2);
  EXPECT_EQ(full.err,
            "vrk-profile: write standard output: Os { code: 28, kind: Uncategorized, message: \"No space left on "
            "device\" }\n");
}

// A trace that cannot be written whole, here through a file size limit,
// leaves neither the output nor its temporary file.
TEST(Binary, AFailedWriteLeavesNoPartialFile) {
  ScratchFolder scratch;
  const std::string profile = scratch / "p.capnp";
  ProfileReport report{1'000'000, {}};
  for (std::uint32_t tile = 0; tile < 200; ++tile) {
    report.tiles.push_back(
        {tile, std::vector<package::CycleSample>(100, sample("op", ProfileStepKind::Compute, 1, 9))});
  }
  testing::write_profile(profile, report);
  const std::string out = scratch / "t.json";

  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  small.rlim_cur = rlim_t{64} * 1024;
  // Without the signal ignored, the writer would be killed rather than told.
  // Children start with every signal at its default, so a shell ignores it
  // and hands the ignored signal on to the command it becomes.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto result =
      run({"/bin/sh", "-c", "trap '' XFSZ; exec \"$@\"", "sh", tool_path(), "trace", profile, "-o", out});
  setrlimit(RLIMIT_FSIZE, &before);

  EXPECT_EQ(result.exit_code(), 2);
  EXPECT_EQ(result.err,
            "vrk-profile: write " + out + ": Os { code: 27, kind: Uncategorized, message: \"File too large\" }\n");
  EXPECT_EQ(scratch.names(), std::vector<std::string>{"p.capnp"});
}

// The simulated card's GEMM runner at two sizes: the real profiles go
// through every command.
TEST(Binary, GemmProfilesOfTheSimulatedCard) {
  ScratchFolder scratch;
  const auto gemm = [&](int dimension) {
    std::string path = scratch / ("gemm" + std::to_string(dimension) + ".capnp");
    const auto ran = vrk::testing::run_program(
        {.path = std::string(VRK_BUILD_DIR) + "/vrk-gemm-e2e",
         .env = {{"VRK_GEMM_DIMENSION", std::to_string(dimension)}, {"VRK_PROFILE_OUTPUT", path}}});
    if (ran.exit_code() != 0) throw std::runtime_error("the GEMM runner failed: " + ran.err);
    return path;
  };
  const std::string small = gemm(64);
  const std::string large = gemm(128);

  const auto json = run({tool_path(), "summary", "--json", large});
  ASSERT_EQ(json.exit_code(), 0) << json.err;
  const auto figures = parse_json(json.out);
  EXPECT_EQ(figures["tiles"].text, "1472");
  EXPECT_EQ(figures["end_before_start"].text, "0");

  const std::string trace = scratch / "trace.json";
  ASSERT_EQ(run({tool_path(), "trace", large, "-o", trace}).exit_code(), 0);
  const auto events = parse_json(file_text(trace))["traceEvents"].items;
  std::size_t complete = 0;
  std::size_t tracks = 0;
  for (const auto& event : events) {
    complete += event["ph"].text == "X";
    tracks += event["name"].text == "thread_name";
  }
  EXPECT_EQ(std::to_string(complete), figures["samples"].text);
  EXPECT_EQ(tracks, 1472u);

  // The heat map of the real profile: well-formed, the card's grid drawn,
  // the busiest cell in the top colour of the scale.
  const std::string map = scratch / "map.svg";
  ASSERT_EQ(run({tool_path(), "heatmap", large, "-o", map}).exit_code(), 0);
  EXPECT_EQ(vrk::testing::xml_faults(file_text(map)), "");
  const auto picture = testing::render(file_text(map));
  auto report = package::ProfileReport::read(::open(large.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(report);
  const Summary summary = summarize(*report, TileNames::k410());
  const TileFigures* busiest = &summary.tiles.at(0);
  ProfileStepKind busiest_kind = ProfileStepKind::Exchange;
  for (const TileFigures& tile : summary.tiles) {
    for (const auto kind : {ProfileStepKind::Exchange, ProfileStepKind::Compute}) {
      if (tile.busy[static_cast<int>(kind)] > busiest->busy[static_cast<int>(busiest_kind)]) {
        busiest = &tile;
        busiest_kind = kind;
      }
    }
  }
  const auto cell = HeatmapLayout::cell(busiest_kind, busiest->physical);
  EXPECT_EQ(picture.at(cell.x + HeatmapLayout::kCell / 2, cell.y + HeatmapLayout::kCell / 2), scale_colour(1));
  for (const auto kind : {ProfileStepKind::Exchange, ProfileStepKind::Compute}) {
    for (std::uint32_t physical = 0; physical < exchange::kTileCount; ++physical) {
      const auto at = HeatmapLayout::cell(kind, physical);
      // Every tile has samples, so no cell is the absent grey, and the
      // background shows between the cells.
      ASSERT_NE(picture.at(at.x + 7, at.y + 7), kAbsentColour) << physical;
      ASSERT_EQ(picture.at(at.x + HeatmapLayout::kCell, at.y + 7), (Rgb{0xff, 0xff, 0xff})) << physical;
    }
  }

  const auto self = run({tool_path(), "compare", large, large});
  ASSERT_EQ(self.exit_code(), 0) << self.err;
  for (const auto& [figure, ratio] : testing::comparison_ratios(self.out)) {
    if (figure != "figure") {
      EXPECT_EQ(ratio, "1.000") << figure;
    }
  }
  const auto grown = run({tool_path(), "compare", small, large});
  ASSERT_EQ(grown.exit_code(), 0) << grown.err;
  const double ratio = std::stod(testing::comparison_ratios(grown.out).at("span cycles"));
  EXPECT_GT(ratio, 1.0) << grown.out;
}

}  // namespace
}  // namespace vrk::profile
