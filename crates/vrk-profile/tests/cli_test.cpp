// The command line, and the real vrk-profile binary end to end: outputs,
// every error path (one line, exit 2, no output file left), and profiles
// of the simulated card's GEMM runner.
#include <fcntl.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>

#include "cli.h"
#include "profile_checks.h"
#include "vrk/profile.h"
#include "vrk/testing/browser.h"
#include "vrk/testing/fifo.h"
#include "vrk/testing/json.h"
#include "vrk/testing/program.h"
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
using vrk::testing::Json;
using vrk::testing::parse_json;
using vrk::testing::ScratchFolder;
using Action = Command::Action;

// A limit is a plain decimal number above 1; anything else is named.
TEST(CommandLine, RefusesEveryRatioNotAboveOne) {
  // Each entry fails for one of two reasons. "0.9", "1", "1.000", "0" and "-2" are numbers that
  // are not above 1, the limit itself being excluded. "+1.5", "1.05x", "1e3", "inf", "nan" and "
  // 1.5" would get past strtod in whole or in part, so these rows hold the option to digits with
  // one dot and nothing around them.
  for (const std::string_view ratio : {"0.9", "1", "1.0", "1.000", "0", "text", "", "-2", "+1.5", "1.05x", "1e3", "inf",
                                       "nan", ".", "1.2.3", " 1.5", "1,05"}) {
    const auto parsed = parse_command_line({"compare", "--fail-above", ratio, "a", "b"});
    ASSERT_FALSE(parsed) << ratio;
    EXPECT_EQ(parsed.error(), "--fail-above needs a number above 1, e.g. 1.05, not '" + std::string(ratio) + "'");
  }
  // The values are compared as doubles without a tolerance, so the parser has to round "1.05" to
  // the same double the compiler makes of 1.05. A leading zero is allowed: "01.50" gives 1.5.
  for (const auto& [ratio, value] :
       {std::pair{"1.05", 1.05}, std::pair{"1.0001", 1.0001}, std::pair{"3", 3.0}, std::pair{"01.50", 1.5}}) {
    const auto parsed = parse_command_line({"compare", "--fail-above", ratio, "a", "b"});
    ASSERT_TRUE(parsed) << ratio;
    EXPECT_EQ(parsed->fail_above, value) << ratio;
  }
}

// Options may stand before, between or after the file names, and the table tries these orders. A
// repeated option is an error even when it says the same thing twice, as in "--json --json", and
// an option of one command is unknown to another.
TEST(CommandLine, ParsesEachCommandOrNamesTheFault) {
  // A row with a command expects exactly that command; a row with std::nullopt expects the error
  // text. The initialisers stop at the growth limit, so the trace format and the lower limit are
  // compared at their defaults, and --help has to give a Command with nothing set.
  const struct {
    std::vector<std::string_view> args;
    std::optional<Command> command;
    std::string error;
  } cases[] = {
      {{"summary", "p.capnp"}, Command{Action::Summary, false, {"p.capnp"}, "", std::nullopt}, ""},
      {{"summary", "--json", "p.capnp"}, Command{Action::Summary, true, {"p.capnp"}, "", std::nullopt}, ""},
      {{"summary", "p.capnp", "--json"}, Command{Action::Summary, true, {"p.capnp"}, "", std::nullopt}, ""},
      {{"trace", "p.capnp", "-o", "t.json"}, Command{Action::Trace, false, {"p.capnp"}, "t.json", std::nullopt}, ""},
      {{"heatmap", "-o", "m.svg", "p.capnp"}, Command{Action::Heatmap, false, {"p.capnp"}, "m.svg", std::nullopt}, ""},
      {{"compare", "a", "b"}, Command{Action::Compare, false, {"a", "b"}, "", std::nullopt}, ""},
      {{"compare", "--json", "a", "b"}, Command{Action::Compare, true, {"a", "b"}, "", std::nullopt}, ""},
      {{"compare", "a", "b", "--fail-above", "1.05"}, Command{Action::Compare, false, {"a", "b"}, "", 1.05}, ""},
      {{"compare", "--fail-above", "1.5", "a", "--json", "b"}, Command{Action::Compare, true, {"a", "b"}, "", 1.5}, ""},
      {{"compare", "a", "--fail-above", "2", "b"}, Command{Action::Compare, false, {"a", "b"}, "", 2.0}, ""},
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
      {{"compare", "a", "b", "--fail-above"}, std::nullopt, "missing RATIO after --fail-above"},
      {{"compare", "--fail-above", "1.1", "--fail-above", "1.2", "a", "b"},
       std::nullopt,
       "repeated argument '--fail-above'"},
      {{"summary", "--fail-above", "1.1", "a"}, std::nullopt, "unknown argument '--fail-above'"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_command_line(c.args);
    // The row's own command decides which outcome is due. The ASSERT in each branch ends the test
    // before the value or the error of the wrong outcome is read.
    if (c.command) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(*parsed, *c.command);
    } else {
      ASSERT_FALSE(parsed) << c.error;
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

TEST(CommandLine, ParsesTheLowerLimitAndTheTraceFormat) {
  // The lower limit is assigned by name after the initialiser, which sets just the leading members
  // of Command. With this helper a row states the two limits and the JSON flag, and the rest stays
  // as a plain "compare a b" would have it.
  const auto compare_with = [](std::optional<double> above, std::optional<double> below, bool json = false) {
    Command command{Action::Compare, json, {"a", "b"}, "", above};
    command.fail_below = below;
    return command;
  };
  const auto trace_as = [](TraceFormat format) {
    Command command{Action::Trace, false, {"p"}, "t.json", std::nullopt};
    command.format = format;
    return command;
  };
  // The same layout as the table of the test before: a command or an error. ".95" shows that a
  // ratio may begin with its dot, and the row without --format expects the same command as the one
  // that asks for trace-event, which makes that format the default.
  const struct {
    std::vector<std::string_view> args;
    std::optional<Command> command;
    std::string error;
  } cases[] = {
      {{"compare", "--fail-below", "0.5", "a", "b"}, compare_with(std::nullopt, 0.5), ""},
      {{"compare", "a", "--fail-below", ".95", "b", "--fail-above", "1.05", "--json"},
       compare_with(1.05, 0.95, true),
       ""},
      {{"trace", "p", "-o", "t.json", "--format", "speedscope"}, trace_as(TraceFormat::Speedscope), ""},
      {{"trace", "--format", "trace-event", "p", "-o", "t.json"}, trace_as(TraceFormat::TraceEvent), ""},
      {{"trace", "p", "-o", "t.json"}, trace_as(TraceFormat::TraceEvent), ""},
      {{"compare", "a", "b", "--fail-below"}, std::nullopt, "missing RATIO after --fail-below"},
      {{"compare", "--fail-below", "0.5", "--fail-below", "0.6", "a", "b"},
       std::nullopt,
       "repeated argument '--fail-below'"},
      {{"trace", "p", "-o", "t", "--format"}, std::nullopt, "missing FORMAT after --format"},
      {{"trace", "p", "-o", "t", "--format", "chrome"},
       std::nullopt,
       "--format needs trace-event or speedscope, not 'chrome'"},
      {{"trace", "p", "-o", "t", "--format", "speedscope", "--format", "speedscope"},
       std::nullopt,
       "repeated argument '--format'"},
      {{"heatmap", "p", "-o", "t", "--format", "speedscope"}, std::nullopt, "unknown argument '--format'"},
      {{"summary", "--fail-below", "0.5", "p"}, std::nullopt, "unknown argument '--fail-below'"},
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
  // Both ends are excluded: 0 and 1 are refused as firmly as -0.5 and 1.5. "5e-1" would be a valid
  // 0.5 in exponent form, so its refusal shows that the plain decimal rule holds for this option
  // too.
  for (const std::string_view ratio : {"0", "0.0", "1", "1.5", "-0.5", "text", "", "5e-1", ".", "nan"}) {
    const auto parsed = parse_command_line({"compare", "--fail-below", ratio, "a", "b"});
    ASSERT_FALSE(parsed) << ratio;
    EXPECT_EQ(parsed.error(),
              "--fail-below needs a number between 0 and 1, e.g. 0.5, not '" + std::string(ratio) + "'");
  }
}

// The clock of 1 MHz makes a cycle one microsecond. "load" starts at cycle 0, so write_trace moves
// the whole trace on by a microsecond: "load" gets ts 1.000 and dur 10.000, and the operation
// after it ts 11.000 and dur 20.000. The two touch at cycle 10 without overlapping.
ProfileReport small_profile(const std::string& operation = "mul") {
  return ProfileReport{
      1'000'000,
      {{0, {sample("load", ProfileStepKind::Exchange, 0, 10), sample(operation, ProfileStepKind::Compute, 10, 30)}},
       {64, {sample(operation, ProfileStepKind::Compute, 5, 45)}}}};
}

// The expected outputs come from the library, called here on the same report that was written to
// the file. What the test checks is therefore the binary's own part: reading the profile, choosing
// the output and delivering it unchanged. The contents of the outputs are not judged here.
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
  // The sink is called once for each chunk, so the pieces are appended. Returning 0 means the
  // piece was taken; another value would end up in the error that write_trace returns.
  ASSERT_TRUE(write_trace(report, TileNames::k410(), [&](std::string_view piece) {
    expected_trace += piece;
    return 0;
  }));
  EXPECT_EQ(vrk::testing::file_text(trace), expected_trace);
  EXPECT_EQ(vrk::testing::file_text(map), heatmap_svg(summary, TileNames::k410()));
  // The same file serves as OLD and NEW, so the expected object is the comparison of one summary
  // with itself.
  const auto compared = run({tool_path(), "compare", "--json", profile, profile});
  EXPECT_EQ(compared.exit_code(), 0) << compared.err;
  EXPECT_EQ(compared.out, comparison_json(compare(summary, summary)));
  // Nothing but the outputs: no temporary file is left behind.
  EXPECT_EQ(scratch.names(), (std::vector<std::string>{"m.svg", "p.capnp", "t.json"}));

  const auto help = run({tool_path(), "--help"});
  EXPECT_EQ(help.exit_code(), 0);
  EXPECT_EQ(help.out, kUsage);
}

// -o through a link writes the file the link leads to and keeps the link;
// -o on a FIFO writes into it, for the reader at its other end.
TEST(Binary, WritesThroughALinkAndIntoAFifo) {
  ScratchFolder scratch;
  const std::string profile = scratch / "p.capnp";
  testing::write_profile(profile, small_profile());
  const ProfileReport report = small_profile();
  const std::string svg = heatmap_svg(summarize(report, TileNames::k410()), TileNames::k410());

  vrk::testing::write_file(scratch / "real.svg", "old");
  // The link's target is relative, and the system resolves it from the folder the link is in. A
  // tool that took "real.svg" from its own working folder would write elsewhere and leave "old" in
  // place.
  std::filesystem::create_symlink("real.svg", scratch / "link.svg");
  const auto linked = run({tool_path(), "heatmap", profile, "-o", scratch / "link.svg"});
  EXPECT_EQ(linked.exit_code(), 0) << linked.err;
  // Renaming a finished temporary file onto the path given with -o would replace the link itself
  // with a regular file. The output has to land on the link's target instead, and this line tells
  // the two apart.
  EXPECT_TRUE(std::filesystem::is_symlink(scratch / "link.svg"));
  EXPECT_EQ(file_text(scratch / "real.svg"), svg);

  // The reader has to exist before the tool starts, because opening a FIFO for writing normally
  // waits until some process has it open for reading. Its finish() is called after the tool has
  // ended, to collect what arrived.
  vrk::testing::FifoReader reader(scratch / "fifo");
  const auto piped = run({tool_path(), "heatmap", profile, "-o", reader.path()});
  const std::string received = reader.finish();
  EXPECT_EQ(piped.exit_code(), 0) << piped.err;
  // The texts are compared inside EXPECT_TRUE so that a failure prints two sizes rather than two
  // whole SVG documents.
  EXPECT_TRUE(received == svg) << received.size() << " of " << svg.size() << " bytes received";
  // Had the tool put a regular file in the FIFO's place, the path would still exist but no longer
  // be a FIFO.
  EXPECT_TRUE(std::filesystem::is_fifo(std::filesystem::symlink_status(reader.path())));
  EXPECT_EQ(scratch.names(), (std::vector<std::string>{"fifo", "link.svg", "p.capnp", "real.svg"}));
}

// Faults of the command line are followed by the usage text, while faults of a file are a single
// line that names the file. Each case also checks that standard output stays empty and that the
// folder lists the same names as before.
TEST(Binary, EveryErrorIsOneLineExitTwoAndLeavesNoOutput) {
  ScratchFolder scratch;
  const std::string good = scratch / "good.capnp";
  const std::string version2 = scratch / "version2.capnp";
  const std::string no_clock = scratch / "no-clock.capnp";
  const std::string missing = scratch / "missing.capnp";
  testing::write_profile(good, small_profile());
  // The last argument is the schema version put into the file. The profile is otherwise the good
  // one, so the version alone is the reason for the refusal.
  testing::write_profile(version2, small_profile(), 2);
  ProfileReport clockless = small_profile();
  // A clock of 0 Hz leaves the profile readable, but write_trace returns NoClock before it writes
  // anything, since cycles could not be turned into time.
  clockless.clock_hz = 0;
  testing::write_profile(no_clock, clockless);
  const std::string out = scratch / "out";
  const std::string no_folder = scratch / "no-such-folder/out";
  const std::string usage = std::string(kUsage);
  // System errors are expected in the form in which Rust prints an io::Error for debugging: the
  // errno, a kind and the system's message. Here it is errno 2, ENOENT.
  const std::string not_found = "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }";
  const auto bad_ratio = [&](const std::string& ratio) {
    return "vrk-profile: --fail-above needs a number above 1, e.g. 1.05, not '" + ratio + "'\n" + usage;
  };

  // Where two things are wrong, the table fixes which one is reported: with a missing OLD and a
  // NEW of an unsupported version, the message names OLD. The last row gives a folder as the
  // output and expects errno 21, EISDIR.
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
      {{"compare", good, good, "--fail-above", "0.9"}, bad_ratio("0.9")},
      {{"compare", "--fail-above", "1", good, good}, bad_ratio("1")},
      {{"compare", good, "--fail-above", "text", good}, bad_ratio("text")},
      {{"compare", good, good, "--json", "--fail-above", ""}, bad_ratio("")},
      {{"compare", good, good, "--fail-above"}, "vrk-profile: missing RATIO after --fail-above\n" + usage},
      {{"trace", no_clock, "-o", out},
       "vrk-profile: " + no_clock + ": clock_hz is 0, so its cycles have no time for a trace\n"},
      {{"trace", good, "-o", no_folder}, "vrk-profile: create " + no_folder + ": " + not_found + "\n"},
      {{"heatmap", good, "-o", scratch.path()},
       "vrk-profile: write " + scratch.path() +
           ": Os { code: 21, kind: Uncategorized, message: \"Is a directory\" }\n"},
  };
  // The listing is taken once the input files exist and compared after each case. A leftover "out"
  // or temporary file would show as an extra name, and a damaged run could not hide by removing an
  // input.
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
  // On Linux /dev/full can be opened for writing, but writes to it fail with errno 28, ENOSPC. The
  // profile is read and summarised as usual, and the failure comes when the text is put out.
  EXPECT_EQ(full.exit_code(), 2);
  EXPECT_EQ(full.err,
            "vrk-profile: write standard output: Os { code: 28, kind: Uncategorized, message: \"No space left on "
            "device\" }\n");
}

// Profiles of several MiB are read on two threads, one beside the other:
// the comparison and its errors are those of one read after the other.
TEST(Binary, CompareReadsLargeProfilesBesideEachOther) {
  ScratchFolder scratch;
  // Each tile gets 64 steps that follow one another without a gap, exchange at even and compute at
  // odd numbers. Step s runs from s * length to (s + 1) * length, so the last one ends at 64 *
  // length: cycle 6400 for a length of 100, cycle 8320 for 130.
  const auto card = [](const char* operation, std::uint32_t length) {
    ProfileReport report{1'330'000'000, {}};
    for (std::uint32_t tile = 0; tile < exchange::kTileCount; ++tile) {
      auto& entry = report.tiles.emplace_back();
      entry.physical_tile = tile;
      for (std::uint32_t s = 0; s < 64; ++s) {
        entry.samples.push_back(sample(s % 2 == 0 ? "load_a_blocks" : operation,
                                       s % 2 == 0 ? ProfileStepKind::Exchange : ProfileStepKind::Compute, s * length,
                                       (s + 1) * length));
      }
    }
    return report;
  };
  const ProfileReport old_report = card("block_matmul", 100);
  const ProfileReport new_report = card("block_matmul_v2", 130);
  const std::string old_path = scratch / "old.capnp";
  const std::string new_path = scratch / "new.capnp";
  testing::write_profile(old_path, old_report);
  // The new profile is first written with an unsupported version, while the old one is good. The
  // refusal must then carry the path of NEW, although the two files are read at the same time.
  testing::write_profile(new_path, new_report, 2);
  // The reading on two threads is meant for files of several MiB. These checks stop the test if
  // the profiles ever become smaller than 4 MiB, when it might pass without having tried that
  // path.
  ASSERT_GE(std::filesystem::file_size(old_path), std::uintmax_t{4} << 20);
  ASSERT_GE(std::filesystem::file_size(new_path), std::uintmax_t{4} << 20);

  const auto refused = run({tool_path(), "compare", old_path, new_path});
  EXPECT_EQ(refused.exit_code(), 2);
  EXPECT_EQ(refused.err, "vrk-profile: " + new_path + ": Invalid(\"unsupported profile schema version 2\")\n");

  // The same report goes to the same path again, now in the supported version, so the run below
  // differs from the refused one in the file's version and in having a limit.
  testing::write_profile(new_path, new_report);
  const auto gated = run({tool_path(), "compare", old_path, new_path, "--fail-above", "1.2"});
  // Exit code 1 says that the comparison worked and the gate found a regression; 2 is kept for
  // errors. The span grew from 6400 to 8320 cycles, a ratio of 1.3, which is above the limit of
  // 1.2.
  EXPECT_EQ(gated.exit_code(), 1) << gated.err;
  const Summary old_summary = summarize(old_report, TileNames::k410());
  const Summary new_summary = summarize(new_report, TileNames::k410());
  const Comparison comparison = compare(old_summary, new_summary);
  EXPECT_EQ(gated.out, comparison_text(comparison) + check_growth(comparison, 1.2).lines);
  EXPECT_NE(gated.out.find("regression: span 6400 -> 8320 cycles (1.300 > 1.200)\n"), std::string::npos);
  // Operations are matched by name, so the renamed compute step counts as a new operation and not
  // as a slower "block_matmul".
  EXPECT_NE(gated.out.find("new operation: \"block_matmul_v2\""), std::string::npos);
}

// A trace that cannot be written whole, here through a file size limit,
// leaves neither the output nor its temporary file.
TEST(Binary, AFailedWriteLeavesNoPartialFile) {
  ScratchFolder scratch;
  const std::string profile = scratch / "p.capnp";
  ProfileReport report{1'000'000, {}};
  // 200 tiles of 100 samples make 20,000 events. The fixed text of one event alone is over 100
  // bytes, so the trace needs more than 2,000,000 bytes and is sure to pass the limit of 65,536
  // set below.
  for (std::uint32_t tile = 0; tile < 200; ++tile) {
    report.tiles.push_back(
        {tile, std::vector<package::CycleSample>(100, sample("op", ProfileStepKind::Compute, 1, 9))});
  }
  // The profile has to be written before the limit is lowered, because the limit holds for this
  // process as well as for the children that inherit it.
  testing::write_profile(profile, report);
  const std::string out = scratch / "t.json";

  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  // Only the soft limit goes down. A process without privileges cannot raise its hard limit again,
  // so lowering that too would leave the rest of the test program unable to write larger files.
  small.rlim_cur = rlim_t{64} * 1024;
  // Without the signal ignored, the writer would be killed rather than told.
  // Children start with every signal at its default, so a shell ignores it
  // and hands the ignored signal on to the command it becomes.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The "sh" after the script becomes $0, and what follows becomes "$@", so the shell turns into
  // the tool with its arguments intact, whatever characters the paths contain.
  const auto result =
      run({"/bin/sh", "-c", "trap '' XFSZ; exec \"$@\"", "sh", tool_path(), "trace", profile, "-o", out});
  // The old limit is put back before the first check of the result. No ASSERT stands between the
  // two calls, as one that failed would leave the small limit in force for the tests that follow.
  setrlimit(RLIMIT_FSIZE, &before);

  EXPECT_EQ(result.exit_code(), 2);
  // Errno 27 is EFBIG, which a write past the size limit returns once SIGXFSZ is ignored.
  EXPECT_EQ(result.err,
            "vrk-profile: write " + out + ": Os { code: 27, kind: Uncategorized, message: \"File too large\" }\n");
  EXPECT_EQ(scratch.names(), std::vector<std::string>{"p.capnp"});
}

// A profile of several MiB is read into a heap grown for it beforehand:
// the outputs are those of the library, byte for byte.
TEST(Binary, LargeProfilesGiveTheSameOutputs) {
  ScratchFolder scratch;
  ProfileReport report{1'330'000'000, {}};
  for (std::uint32_t tile = 0; tile < exchange::kTileCount; ++tile) {
    auto& entry = report.tiles.emplace_back();
    entry.physical_tile = tile;
    for (std::uint32_t s = 0; s < 64; ++s) {
      // The three last numbers change at different rates, so that samples differ in more than
      // their times. For s = 40 the step is an exchange from cycle 4000 to 4100 with the numbers
      // 40, 5 and 1.
      entry.samples.push_back(sample(s % 2 == 0 ? "load_a_blocks" : "block_matmul",
                                     s % 2 == 0 ? ProfileStepKind::Exchange : ProfileStepKind::Compute, s * 100,
                                     (s + 1) * 100, s, s / 8, s / 32));
    }
  }
  const std::string profile = scratch / "large.capnp";
  testing::write_profile(profile, report);
  ASSERT_GE(std::filesystem::file_size(profile), std::uintmax_t{4} << 20);
  std::string trace;
  ASSERT_TRUE(write_trace(report, TileNames::k410(), [&](std::string_view piece) {
    trace += piece;
    return 0;
  }));
  const Summary summary = summarize(report, TileNames::k410());
  const std::string out = scratch / "t.json";
  const auto written = run({tool_path(), "trace", profile, "-o", out});
  ASSERT_EQ(written.exit_code(), 0) << written.err;
  // The trace is several MiB long, so a mismatch reports the two lengths and not the texts.
  EXPECT_TRUE(file_text(out) == trace) << file_text(out).size() << " of " << trace.size() << " bytes";
  const std::string map = scratch / "m.svg";
  ASSERT_EQ(run({tool_path(), "heatmap", profile, "-o", map}).exit_code(), 0);
  EXPECT_TRUE(file_text(map) == heatmap_svg(summary, TileNames::k410()));
  EXPECT_EQ(run({tool_path(), "summary", "--json", profile}).out, summary_json(summary));
}

// The simulated card's GEMM runner at two sizes: the real profiles go
// through every command. Run once for all the tests of the suite.
class GemmProfile : public ::testing::Test {
 protected:
  // The folder has to exist before gemm() is called, which puts its profile there. The tests of
  // the suite share this folder and the two profiles: a test that needs a changed profile writes
  // it under another name and leaves gemm64.capnp and gemm128.capnp as they are.
  static void SetUpTestSuite() {
    scratch_ = std::make_unique<ScratchFolder>();
    small_ = gemm(64);
    large_ = gemm(128);
  }
  static void TearDownTestSuite() { scratch_.reset(); }

  // The dimension and the place of the profile are handed to the runner through its environment;
  // for 64 the file is gemm64.capnp. A failed run throws because googletest's ASSERT macros can be
  // used only in functions that return void, and this one returns the path.
  static std::string gemm(int dimension) {
    std::string path = *scratch_ / ("gemm" + std::to_string(dimension) + ".capnp");
    const auto ran = vrk::testing::run_program(
        {.path = std::string(VRK_BUILD_DIR) + "/vrk-gemm-e2e",
         .env = {{"VRK_GEMM_DIMENSION", std::to_string(dimension)}, {"VRK_PROFILE_OUTPUT", path}}});
    if (ran.exit_code() != 0) throw std::runtime_error("the GEMM runner failed: " + ran.err);
    return path;
  }

  // The report is moved into `keep`, which belongs to the caller, and the summary is made from it
  // there. The report thus stays alive as long as the caller holds `keep`, and a test can also use
  // it to build changed profiles.
  static Summary summary_of(const std::string& path, std::unique_ptr<ProfileReport>& keep) {
    auto report = package::ProfileReport::read(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!report) throw std::runtime_error("cannot read " + path);
    keep = std::make_unique<ProfileReport>(std::move(report).value());
    return summarize(*keep, TileNames::k410());
  }

  // These are static because googletest makes a new fixture object for each test, while the
  // runner's output has to last for the whole suite.
  static std::unique_ptr<ScratchFolder> scratch_;
  static std::string small_;
  static std::string large_;
};

std::unique_ptr<ScratchFolder> GemmProfile::scratch_;
std::string GemmProfile::small_;
std::string GemmProfile::large_;

// Numbers in the JSON are compared as text, so their spelling counts as well as their value. The
// counts tie the two outputs together: one complete event in the trace for each sample the summary
// counted.
TEST_F(GemmProfile, SummaryAndTrace) {
  const auto json = run({tool_path(), "summary", "--json", large_});
  ASSERT_EQ(json.exit_code(), 0) << json.err;
  const auto figures = parse_json(json.out);
  EXPECT_EQ(figures["tiles"].text, "1472");
  EXPECT_EQ(figures["end_before_start"].text, "0");

  const std::string path = *scratch_ / "trace.json";
  ASSERT_EQ(run({tool_path(), "trace", large_, "-o", path}).exit_code(), 0);
  const auto trace = parse_json(vrk::testing::file_text(path));
  std::size_t complete = 0;
  std::size_t tracks = 0;
  std::size_t rows = 0;
  for (const auto& event : trace["traceEvents"].items) {
    complete += event["ph"].text == "X";
    tracks += event["name"].text == "thread_name";
    rows += event["name"].text == "process_name";
  }
  EXPECT_EQ(std::to_string(complete), figures["samples"].text);
  EXPECT_EQ(tracks, 1472u);
  // write_trace names a process whenever the row changes from one tile to the next. Tiles out of
  // order would bring a row up twice and push this count above 23.
  EXPECT_EQ(rows, 23u);
  testing::require_tracks_by_row(trace, TileNames::k410());
  // The runner's steps follow each other on every tile without a gap, at a
  // clock whose cycles are inexact in binary microseconds.
  testing::require_no_overlap(trace);
}

// The heat map of the real profile: well-formed, the card's grid drawn,
// each panel's busiest cell in the top colour of its own scale, and the
// compute panel, whose cycles are a thousandth of the exchange's, still in
// more than one colour.
TEST_F(GemmProfile, Heatmap) {
  const std::string map = *scratch_ / "map.svg";
  ASSERT_EQ(run({tool_path(), "heatmap", large_, "-o", map}).exit_code(), 0);
  const std::string svg = vrk::testing::file_text(map);
  EXPECT_EQ(vrk::testing::xml_faults(svg), "");
  const auto picture = testing::render(svg);
  std::unique_ptr<ProfileReport> report;
  const Summary summary = summary_of(large_, report);
  for (const auto kind : {ProfileStepKind::Exchange, ProfileStepKind::Compute}) {
    const auto k = static_cast<std::size_t>(kind);
    // The comparison below is strict, so among equally busy tiles the first one is kept. They
    // would share a colour in any case.
    const TileFigures* busiest = &summary.tiles.at(0);
    std::set<std::tuple<int, int, int>> colours;
    for (const TileFigures& tile : summary.tiles) {
      if (tile.busy[k] > busiest->busy[k]) busiest = &tile;
    }
    for (std::uint32_t physical = 0; physical < exchange::kTileCount; ++physical) {
      const auto at = HeatmapLayout::cell(kind, physical);
      // The point 7 to the right and 7 down lies inside the cell. The check further below looks
      // one whole kCell to the right, which is already in the gap before the next cell.
      const Rgb colour = picture.at(at.x + 7, at.y + 7);
      // Every tile has samples, so no cell is the absent grey, and the
      // background shows between the cells.
      ASSERT_NE(colour, kAbsentColour) << physical;
      ASSERT_EQ(picture.at(at.x + HeatmapLayout::kCell, at.y + 7), (Rgb{0xff, 0xff, 0xff})) << physical;
      colours.emplace(colour.r, colour.g, colour.b);
    }
    const auto cell = HeatmapLayout::cell(kind, busiest->physical);
    // Each panel is scaled to its own busiest tile, so that tile has to show the colour at the
    // very top, scale_colour(1), however small its cycles are beside those of the other panel.
    EXPECT_EQ(picture.at(cell.x + HeatmapLayout::kCell / 2, cell.y + HeatmapLayout::kCell / 2), scale_colour(1));
    EXPECT_GT(colours.size(), 1u) << kind_name(kind);
    // As many colours as the panel has values, up to what 8 bits a channel
    // tell apart on the scale's 9 stops.
    std::set<std::uint64_t> values;
    for (const TileFigures& tile : summary.tiles) values.insert(tile.busy[k]);
    // With 40 distinct busy times the panel needs at least 40 colours; with 1000 it needs at least
    // 256. Two times that differ may share a colour only when there are more than 256 of them.
    EXPECT_GE(colours.size(), std::min<std::size_t>(values.size(), 256)) << kind_name(kind);
    testing::require_legend(svg, picture, kind, testing::panel_scale(summary, kind));
  }
}

// A tile of the GEMM profile without samples is drawn as such in both
// panels, and the compute panel keeps its linear scale from 300 cycles.
TEST_F(GemmProfile, HeatmapMarksAnEmptyTile) {
  // The summary is not used here. The call is made for the report it leaves in `kept`, which is
  // then copied and changed.
  std::unique_ptr<ProfileReport> kept;
  summary_of(large_, kept);
  ProfileReport report = *kept;
  // Position 7 in the report's list need not be physical tile 7, so the tile's own number is taken
  // to find its cell.
  const std::uint32_t physical = report.tiles[7].physical_tile;
  // The tile stays in the report and merely loses its samples. That is a different case from a
  // tile the report does not list, and the map has a separate colour for each of the two.
  report.tiles[7].samples.clear();
  const std::string profile = *scratch_ / "empty.capnp";
  const std::string map = *scratch_ / "empty.svg";
  testing::write_profile(profile, report);
  ASSERT_EQ(run({tool_path(), "heatmap", profile, "-o", map}).exit_code(), 0);
  const std::string svg = vrk::testing::file_text(map);
  const auto picture = testing::render(svg);
  const Summary summary = summarize(report, TileNames::k410());
  for (const auto kind : {ProfileStepKind::Exchange, ProfileStepKind::Compute}) {
    const auto at = HeatmapLayout::cell(kind, physical);
    EXPECT_EQ(picture.at(at.x + 7, at.y + 7), kNoSamplesColour) << kind_name(kind);
    testing::require_legend(svg, picture, kind, testing::panel_scale(summary, kind));
  }
  // The empty tile has been busy for 0 cycles, but it must not pull the lower end of the scale
  // down to 0.
  EXPECT_EQ(testing::panel_scale(summary, ProfileStepKind::Compute).least(), 300u);
  // The tile has one cell in each panel, and each cell says so in its title: two in all.
  EXPECT_EQ(vrk::testing::occurrences(svg, "\nno samples</title>"), 2);
}

TEST_F(GemmProfile, CompareWithItself) {
  const auto self = run({tool_path(), "compare", large_, "--fail-above", "1.01", large_});
  ASSERT_EQ(self.exit_code(), 0) << self.err;
  const auto table = testing::comparison_ratios(self.out);
  // Without this check an output that could not be read as a table would leave the loop below with
  // nothing to test.
  EXPECT_GT(table.size(), 7u);
  for (const auto& [figure, ratio] : table) {
    // The heading is returned like any other row, under the name "figure", and its last column
    // holds a word and not a ratio.
    if (figure != "figure") {
      EXPECT_EQ(ratio, "1.000") << figure;
    }
  }
  // Nothing grew, so nothing follows the table.
  EXPECT_TRUE(self.out.ends_with("tiles only in new: 0\n")) << self.out;
  EXPECT_EQ(self.err, "");
}

// The gate against GEMM profiles that lost part of what they measured:
// each loss fails --fail-above 1.05 with a line naming it, after a table
// and a JSON object that are what the comparison always prints; a profile
// whose span halved fails --fail-below 0.5, and the profile itself passes.
TEST_F(GemmProfile, TheGateCatchesLoss) {
  std::unique_ptr<ProfileReport> kept;
  summary_of(large_, kept);
  const ProfileReport& base = *kept;
  // Each variant starts from a fresh copy of the profile, so changes do not add up from one case
  // to the next. The name has to be unique, since it becomes the file's name.
  const auto variant = [&](const std::string& name, const std::function<void(ProfileReport&)>& change) {
    ProfileReport report = base;
    change(report);
    std::string path = *scratch_ / (name + ".capnp");
    testing::write_profile(path, report);
    return path;
  };
  // The messages name a tile by both its logical and its physical number. Both are worked out from
  // the entry at position 7, the one the first two cases remove or empty.
  const std::string lost_logical = std::to_string(*TileNames::k410().logical(base.tiles[7].physical_tile));
  const std::string lost_physical = std::to_string(base.tiles[7].physical_tile);
  // The variants are written to disk while this table is being filled. All four are losses that a
  // limit on growth alone would let through: compute going from 671232 to 0 cycles is a ratio of
  // 0, far below 1.05, so the gate has to recognise them separately.
  const struct {
    std::string path;
    std::string line;
  } cases[] = {
      {variant("without-tile", [](ProfileReport& r) { r.tiles.erase(r.tiles.begin() + 7); }),
       "regression: tile " + lost_logical + " (physical " + lost_physical + ") only in the old profile\n"},
      {variant("empty-tile", [](ProfileReport& r) { r.tiles[7].samples.clear(); }),
       "regression: tile " + lost_logical + " (physical " + lost_physical + ") has no samples, had " +
           std::to_string(base.tiles[7].samples.size()) + "\n"},
      {variant("no-compute",
               [](ProfileReport& r) {
                 for (auto& tile : r.tiles) {
                   for (auto& one : tile.samples) {
                     // The samples stay in place with a length of 0, so the tile still has as many
                     // steps as before, but none of its compute steps takes any time.
                     if (one.step.kind == ProfileStepKind::Compute) one.end_cycle = one.start_cycle;
                   }
                 }
               }),
       "regression: compute busy 671232 -> 0 cycles, none left\n"},
      {variant("zero-clock", [](ProfileReport& r) { r.clock_hz = 0; }),
       "regression: clock 1330000000 -> 0 Hz, no clock\n"},
  };
  for (const auto& c : cases) {
    // Without a limit the same loss exits 0: a comparison reports differences, and it takes a
    // limit to turn them into a failure.
    const auto plain = run({tool_path(), "compare", large_, c.path});
    ASSERT_EQ(plain.exit_code(), 0) << plain.err;
    const auto gated = run({tool_path(), "compare", "--fail-above", "1.05", large_, c.path});
    EXPECT_EQ(gated.exit_code(), 1) << c.line;
    ASSERT_TRUE(gated.out.starts_with(plain.out)) << gated.out;
    // The search begins where the plain output ends, so the line has to be among the gate's
    // findings; the same words in the table would not do.
    EXPECT_NE(gated.out.find(c.line, plain.out.size()), std::string::npos) << gated.out.substr(plain.out.size());
    const auto json = run({tool_path(), "compare", "--json", "--fail-above", "1.05", large_, c.path});
    EXPECT_EQ(json.exit_code(), 1) << c.line;
    EXPECT_NE(json.err.find(c.line), std::string::npos) << json.err;
    // The object must be the same with and without the limit, so that a program reading standard
    // output need not know about the gate. The findings go to standard error.
    EXPECT_EQ(json.out, run({tool_path(), "compare", "--json", large_, c.path}).out);
  }

  const std::string halved = variant("halved", [](ProfileReport& r) {
    for (auto& tile : r.tiles) {
      for (auto& one : tile.samples) {
        // Start and end are rounded down alike, so a step that began where the last one ended
        // still does: an end and a start at cycle 301 both become 150.
        one.start_cycle /= 2;
        one.end_cycle /= 2;
      }
    }
  });
  const auto shrunk = run({tool_path(), "compare", "--fail-below", "0.5", large_, halved});
  EXPECT_EQ(shrunk.exit_code(), 1) << shrunk.out;
  // 357508 halves to exactly 178754, a ratio of 0.500 against a limit of 0.5. The lower limit
  // therefore fires when it is reached, as the "<=" in the line says, whereas the line for growth
  // has a ">".
  EXPECT_NE(shrunk.out.find("regression: span 357508 -> 178754 cycles (0.500 <= 0.500)\n"), std::string::npos)
      << shrunk.out;
  const auto itself = run({tool_path(), "compare", "--fail-below", "0.5", "--fail-above", "1.05", large_, large_});
  EXPECT_EQ(itself.exit_code(), 0) << itself.out;
  EXPECT_TRUE(itself.out.ends_with("tiles only in new: 0\n")) << itself.out;
}

// The traces of both GEMM profiles are exact however a viewer adds their
// times, and none of their slices sits at 0; speedscope's own format names
// its frames by operation alone, and nothing nests in it.
TEST_F(GemmProfile, TracesExactInEveryViewer) {
  // Both rounds write to the same two paths. The second run of the tool has to replace the files
  // of the first completely.
  for (const std::string& profile : {small_, large_}) {
    SCOPED_TRACE(profile);
    const std::string path = *scratch_ / "exact.json";
    ASSERT_EQ(run({tool_path(), "trace", profile, "-o", path}).exit_code(), 0);
    const Json trace = parse_json(vrk::testing::file_text(path));
    testing::require_exact_in_viewers(trace);
    std::set<std::string> names;
    for (const Json& event : trace["traceEvents"].items) {
      if (event["ph"].text == "X") names.insert(event["name"].text);
    }

    const std::string speedscope = *scratch_ / "exact.speedscope.json";
    ASSERT_EQ(run({tool_path(), "trace", "--format", "speedscope", profile, "-o", speedscope}).exit_code(), 0);
    const Json file = parse_json(vrk::testing::file_text(speedscope));
    std::set<std::string> frames;
    for (const Json& frame : file["shared"]["frames"].items) frames.insert(frame["name"].text);
    EXPECT_EQ(frames, names);
    // Equal sets would still allow a frame to be listed twice, for instance once for each kind of
    // step. The equal count rules that out.
    EXPECT_EQ(file["shared"]["frames"].items.size(), names.size());
    ASSERT_EQ(file["profiles"].items.size(), 1472u);
    std::size_t opened = 0;
    for (const Json& one : file["profiles"].items) {
      ASSERT_EQ(testing::speedscope_depth(one, frames.size()), 1u) << one["name"].text;
      // A step is one event that opens its frame and one that closes it, so half the events of a
      // track are its steps.
      opened += one["events"].items.size() / 2;
    }
    // Every event but the two of each track and of each row's process.
    EXPECT_EQ(opened, trace["traceEvents"].items.size() - std::size_t{2} * (1472 + 23));
  }
}

// The viewers themselves, where Chromium and the npm registry (or the
// packages already installed) are at hand: speedscope imports both traces
// of both GEMM profiles without a warning and nests nothing, its own
// format with frames named by operation, and the developer tools' trace
// engine holds every slice in its window and nests none.
TEST_F(GemmProfile, ViewersDrawTheTracesExactly) {
  std::vector<std::string> args;
  std::map<std::string, std::uint64_t> samples;
  std::set<std::string> operations;
  for (const std::string& profile : {small_, large_}) {
    // gemm64.capnp leads to gemm64.trace.json and gemm64.speedscope.json. The second ending
    // matters further below, where it decides whether a report's frames are checked.
    const std::string base = profile.substr(0, profile.size() - std::string(".capnp").size());
    const std::string trace = base + ".trace.json";
    const std::string speedscope = base + ".speedscope.json";
    ASSERT_EQ(run({tool_path(), "trace", profile, "-o", trace}).exit_code(), 0);
    ASSERT_EQ(run({tool_path(), "trace", "--format", "speedscope", profile, "-o", speedscope}).exit_code(), 0);
    // The script takes pairs of a format and a path, so the order within each pair has to be kept.
    args.insert(args.end(), {"trace-event", trace, "speedscope", speedscope});
    std::unique_ptr<ProfileReport> kept;
    const Summary summary = summary_of(profile, kept);
    samples[trace] = samples[speedscope] = summary.samples;
    // The names are copied into strings of their own, since `kept` releases the report at the end
    // of each round and the set is used after the loop.
    for (const OperationFigures& op : summary.operations) operations.insert(op.name);
  }
  const auto ran = vrk::testing::run_browser_script(
      std::string(VRK_SOURCE_ROOT) + "/crates/vrk-profile/tests/viewers/viewers.mjs", args);
  if (ran.status == vrk::testing::BrowserRun::Status::Unavailable) {
    // A machine without the browser or its packages skips the test, unless the environment demands
    // these tests; then the same lack is a failure and cannot pass unnoticed.
    if (vrk::testing::browser_tests_required()) FAIL() << ran.error;
    GTEST_SKIP() << ran.error;
  }
  ASSERT_EQ(ran.status, vrk::testing::BrowserRun::Status::Done) << ran.error;
  const Json reports = parse_json(ran.report);
  ASSERT_EQ(reports.items.size(), 6u);  // speedscope and the engine for each trace, speedscope for each of its files
  for (const Json& report : reports.items) {
    const std::string& file = report["file"].text;
    SCOPED_TRACE(report["viewer"].text + " " + file);
    // The count is looked up by the path the script reports back. A path that was not handed over
    // makes at() throw, which fails the test.
    EXPECT_EQ(report["slices"].number, static_cast<double>(samples.at(file)));
    EXPECT_EQ(report["deepest"].text, "1");
    if (report["viewer"].text == "speedscope") {
      EXPECT_EQ(report["profiles"].text, "1472");
      // The streamed message is evaluated only when the check fails, and then the list has at
      // least one entry for at(0).
      EXPECT_TRUE(report["warnings"].items.empty()) << report["warnings"].items.at(0).text;
      if (file.ends_with(".speedscope.json")) {
        for (const Json& frame : report["frames"].items) EXPECT_EQ(operations.count(frame.text), 1u) << frame.text;
      }
    } else {
      EXPECT_EQ(report["viewer"].text, "trace_engine");
      EXPECT_EQ(report["outside"].text, "0");
      // The window has to begin after 0, which rests on write_trace moving a profile that starts
      // at time 0 on by a microsecond.
      EXPECT_GT(report["window"]["min"].number, 0);
      EXPECT_TRUE(report["errors"].items.empty()) << report["errors"].items.at(0).text;
    }
  }
}

// GEMM 128 against GEMM 64: the JSON holds the table's figures, and the
// gate names the grown span after the table and exits 1.
TEST_F(GemmProfile, CompareAGrownProfile) {
  const auto table = run({tool_path(), "compare", small_, large_});
  ASSERT_EQ(table.exit_code(), 0) << table.err;
  const auto json = run({tool_path(), "compare", "--json", small_, large_});
  ASSERT_EQ(json.exit_code(), 0) << json.err;
  testing::require_json_matches_table(json.out, table.out);
  // The ratio is read from the printed table, so it is the rounded figure a user sees, and its row
  // is found by the label "span cycles".
  const double ratio = std::stod(testing::comparison_ratios(table.out).at("span cycles"));
  EXPECT_GT(ratio, 1.05) << table.out;

  const auto gated = run({tool_path(), "compare", "--fail-above", "1.05", small_, large_});
  EXPECT_EQ(gated.exit_code(), 1) << gated.err;
  // This has to hold before the findings are cut off below: were the gated output shorter than the
  // table, substr() would throw.
  ASSERT_TRUE(gated.out.starts_with(table.out)) << gated.out;
  const std::string findings = gated.out.substr(table.out.size());
  const auto span = testing::comparison_rows(table.out).at("span cycles");
  // The span comes first among the findings, and its old value, new value and ratio are spelled as
  // in the three columns of the table's row.
  EXPECT_TRUE(
      findings.starts_with("regression: span " + span[0] + " -> " + span[1] + " cycles (" + span[2] + " > 1.050)\n"))
      << findings;
  EXPECT_EQ(gated.err, "");

  // With --json the object stays alone on standard output and the findings
  // go to standard error.
  const auto gated_json = run({tool_path(), "compare", small_, large_, "--json", "--fail-above", "1.05"});
  EXPECT_EQ(gated_json.exit_code(), 1);
  EXPECT_EQ(gated_json.out, json.out);
  EXPECT_EQ(gated_json.err, findings);
}

}  // namespace
}  // namespace vrk::profile
