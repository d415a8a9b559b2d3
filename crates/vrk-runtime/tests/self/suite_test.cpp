// End-to-end tests of the real hardware_e2e binary: its catalogue, and runs
// on the simulated card.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "suite_support.h"
#include "vrk/base/number.h"
#include "vrk/testing/processes.h"
#include "vrk/testing/program.h"
#include "vrk/testing/scratch_folder.h"
#include "vrk/testing/text.h"

namespace {

using ::testing::HasSubstr;
using namespace vrk::testing;
using vrk::e2e::testing::runner_children;

// Runs the suite binary as a child process with changes to its environment, and hands back its
// output, status and pid for the tests to match. VRK_SIM_FAULT decides which simulated runners
// fail and how; where a test wants no fault it is unset, so that a value in the caller's shell
// cannot leak in. Most runs get a scratch TMPDIR, which lets a test see whether a profile was left
// behind. The on_start callbacks watch or disturb the suite while it runs, and pass what they saw
// back through atomics that are read once run_suite has returned.
Ran run_suite(const std::vector<std::string>& args, const EnvChanges& env = {},
              std::function<void(pid_t)> on_start = nullptr) {
  return run_program({.path = VRK_SUITE_BINARY, .args = args, .env = env, .on_start = std::move(on_start)});
}

// A number the listing wrote in decimal; throws when it is not one.
unsigned decimal(const std::string& text) {
  const auto value = vrk::base::parse_u64(text);
  if (!value) throw std::runtime_error(std::string(vrk::base::describe(value.error())) + ": " + text);
  // The narrowing is enough for line and column numbers.
  return static_cast<unsigned>(*value);
}

// Lines and columns count from 1, and end_col is one past the last character. In
// `HW(all_tile_permutation_works) {` the 26-character name starts at column 4 and ends at column
// 30.
struct Position {
  std::string name;
  unsigned line = 0;
  unsigned start_col = 0;
  unsigned end_col = 0;
};

// Where each HW(name) declaration puts its name in the suite's source.
std::vector<Position> declared_positions() {
  // Read from the source tree at run time, so the expected positions move with every edit of the
  // suite.
  const std::string source = file_text(std::string(VRK_SOURCE_ROOT) + "/crates/vrk-runtime/tests/hardware_e2e.cpp");
  std::vector<Position> positions;
  // The whole line must match, so an indented declaration, or one whose brace is on another line,
  // is not found and shows up as a wrong count.
  const std::regex declaration(R"re(^HW\((\w+)\) \{$)re");
  unsigned line_number = 0;
  for (const std::string& line : lines_of(source)) {
    // Raised before the match, so the first line is 1.
    ++line_number;
    std::smatch match;
    if (std::regex_match(line, match, declaration)) {
      // The match position counts from 0: the name after `HW(` is at 3, which is column 4.
      const auto column = static_cast<unsigned>(match.position(1)) + 1;
      positions.push_back({match[1], line_number, column, column + static_cast<unsigned>(match.length(1))});
    }
  }
  return positions;
}

TEST(SuiteCatalogue, ListingShowsTheTrueSourcePositionOfEveryTest) {
  std::vector<Position> declared = declared_positions();
  // Must hold before the comparison below, which indexes both lists together. The count has to
  // change whenever a test is added or removed.
  ASSERT_EQ(declared.size(), 18u);
  // The source may declare tests in a different order from the listing, which goes by name;
  // sorting lets entries be compared by index.
  std::sort(declared.begin(), declared.end(), [](const Position& a, const Position& b) { return a.name < b.name; });

  const Ran run = run_suite({"--list", "--format", "json", "-Z", "unstable-options"}, {{"VRK_TEST_BOOTSTRAP", "1"}});
  ASSERT_EQ(run.exit_code(), 0) << run.err;
  // The raw strings need the `re` delimiter because the pattern contains `)"`, which would end a
  // plain one. Numbers are captured as text and converted later.
  const std::regex discovered(
      R"re(\{ "type": "test", "event": "discovered", "name": "(\w+)", "ignore": false, "ignore_message": "", )re"
      R"re("source_path": "crates/vrk-runtime/tests/hardware_e2e.cpp", "start_line": (\d+), "start_col": (\d+), )re"
      R"re("end_line": (\d+), "end_col": (\d+) \})re");
  std::vector<Position> listed;
  for (const std::string& line : lines_of(run.out)) {
    std::smatch match;
    // Lines of another kind, such as the closing suite event, are passed over. A test line in the
    // wrong format is passed over too, and then makes the count fall short of 18.
    if (!std::regex_match(line, match, discovered)) continue;
    // A name starts and ends on one line, which is why Position holds a single line number.
    EXPECT_EQ(match[2], match[4]) << line;
    listed.push_back({match[1], decimal(match[2].str()), decimal(match[3].str()), decimal(match[5].str())});
  }
  ASSERT_EQ(listed.size(), 18u) << run.out;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].name, declared[i].name) << "listing order must be ascending by name";
    EXPECT_EQ(listed[i].line, declared[i].line) << listed[i].name;
    // A fixed value beside the computed one, so that a mistake in declared_positions cannot hide
    // the same mistake in the listing.
    EXPECT_EQ(listed[i].start_col, 4u) << listed[i].name;
    EXPECT_EQ(listed[i].start_col, declared[i].start_col) << listed[i].name;
    EXPECT_EQ(listed[i].end_col, declared[i].end_col) << listed[i].name;
  }
  EXPECT_THAT(run.out, HasSubstr("{ \"type\": \"suite\", \"event\": \"completed\", \"tests\": 18, \"benchmarks\": 0, "
                                 "\"total\": 18, \"ignored\": 0 }\n"));
}

TEST(SuiteRun, AllEighteenTestsPassOnTheSimulatedCard) {
  ScratchFolder tmp;
  const Ran run = run_suite({}, {{"TMPDIR", tmp.path()}, {"VRK_SIM_FAULT", std::nullopt}});
  EXPECT_EQ(run.exit_code(), 0) << run.out << run.err;
  EXPECT_THAT(run.out, ::testing::StartsWith("\nrunning 18 tests\n"));
  // The time differs from run to run, so only its form with two decimals is checked.
  const std::regex summary(
      "\ntest result: ok\\. 18 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in "
      "\\d+\\.\\d\\ds\n\n$");
  EXPECT_TRUE(std::regex_search(run.out, summary)) << run.out;
  EXPECT_TRUE(tmp.names().empty()) << "the profile is removed after a passing run";
}

TEST(SuiteRun, OneThreadRunsInCatalogueOrder) {
  ScratchFolder tmp;
  // With one worker thread, the order of the result lines is the order in which the tests ran.
  const Ran run = run_suite({"--test-threads", "1"}, {{"TMPDIR", tmp.path()}, {"VRK_SIM_FAULT", std::nullopt}});
  EXPECT_EQ(run.exit_code(), 0) << run.out << run.err;
  std::vector<std::string> started;
  // Matches passed tests only, so a failure also makes the count below fall short.
  const std::regex line("^test (\\w+) \\.\\.\\. ok$");
  for (const std::string& text : lines_of(run.out)) {
    std::smatch match;
    if (std::regex_match(text, match, line)) started.push_back(match[1]);
  }
  ASSERT_EQ(started.size(), 18u) << run.out;
  // The two ends pin the names, and the sort check covers what lies between.
  EXPECT_EQ(started.front(), "all_tile_permutation_works");
  EXPECT_EQ(started.back(), "sparse_compute_to_dense_exchange_works");
  EXPECT_TRUE(std::is_sorted(started.begin(), started.end()));
}

// A filter selects by part of the name. Had a filtered-out graph test started its runner, the
// fault would have shown as a failed test and a nonzero exit.
TEST(SuiteRun, FilteredOutTestsNeverStartTheirRunner) {
  // Every graph launch would fail; the filter keeps only host tests.
  const Ran run = run_suite({"d2h"}, {{"VRK_SIM_FAULT", "hardware:exit=1;randomized:exit=1;gemm:exit=1"}});
  EXPECT_EQ(run.exit_code(), 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("\nrunning 8 tests\n"));
  // The 8 tests run and the 10 left out make up the 18 of the catalogue.
  EXPECT_THAT(run.out, HasSubstr("8 passed; 0 failed; 0 ignored; 0 measured; 10 filtered out"));
}

// The failure report of a run in which only `test` fails.
struct FaultCase {
  // The value for VRK_SIM_FAULT: a runner, optionally narrowed after a slash, then a colon and
  // what goes wrong. `host/VRK_HOST_TEST_TILE=1471:signal=9` kills only the host runner given that
  // tile.
  const char* fault;
  // Run alone through `--exact`, so a wider fault such as `host:exit=1` still hits just this test.
  const char* test;
  std::string message;
};

TEST(SuiteRun, EveryRunnerFailureGivesItsExactMessage) {
  // The line breaks and indents are part of the expected text, which is compared character by
  // character.
  const std::string any_exchange =
      "assertion failed: profile.tiles.iter().any(|tile|\n        {\n            tile.samples.iter().any(|sample|\n"
      "                    sample.step.kind == vrk_package::ProfileStepKind::Exchange)\n        })";
  const std::string any_compute =
      "assertion failed: profile.tiles.iter().any(|tile|\n        {\n            tile.samples.iter().any(|sample|\n"
      "                    sample.step.kind == vrk_package::ProfileStepKind::Compute)\n        })";
  // Signal 9 is reported with its name and signal 34 by number alone. The randomized graph fault
  // takes its seed in decimal while the message shows hexadecimal: 13503953896175478587 is
  // 0xbb67ae8584caa73b. The profile faults with 1471 and 1473 tiles fall on either side of the
  // required 1472, so a check for too few or too many alone would not pass.
  const FaultCase cases[] = {
      {"hardware/reduction:exit=1", "all_tile_reduction_works",
       "hardware capability \"all-tile reduction graph\" failed with exit status: 1"},
      {"hardware/fanout:signal=9", "direct_multicast_works",
       "hardware capability \"single-source multicast graph\" failed with signal: 9 (SIGKILL)"},
      {"host:exit=1", "local_h2d_and_d2h_round_trip_works",
       "hardware capability \"local H2D and D2H\" failed with exit status: 1"},
      {"host/VRK_HOST_TEST_TILE=1471:signal=9", "remote_tile_h2d_and_d2h_work",
       "hardware capability \"remote-tile H2D and D2H\" failed with signal: 9 (SIGKILL)"},
      {"host:exit=2", "high_address_large_h2d_and_d2h_work",
       "hardware capability \"64-KiB high-address H2D and D2H\" failed with exit status: 2"},
      {"host:signal=34", "distinct_sources_can_write_disjoint_host_ranges",
       "hardware capability \"distinct multi-source D2H\" failed with signal: 34"},
      {"host:mismatch", "host_routes_cover_every_endpoint_field",
       "hardware capability \"host routes spanning every endpoint field\" failed with exit status: 1"},
      {"randomized/13503953896175478587:exit=1", "randomized_static_d2d_graphs_work",
       "hardware capability \"randomized exchange graph seed 0xbb67ae8584caa73b\" failed with exit status: 1"},
      {"host/VRK_HOST_TEST_BYTES=1024:exit=3", "randomized_multi_tile_host_round_trips_work",
       "hardware capability \"randomized host round trip seed=0x13198a2e03707344 bytes=1024 "
       "tiles=11,19,108,451,536,647,846,958\" failed with exit status: 3"},
      {"gemm:exit=1", "blocked_gemm_with_cycle_profile_works",
       "hardware capability \"blocked GEMM with per-tile cycle profile\" failed with exit status: 1"},
      {"gemm:profile=version", "blocked_gemm_with_cycle_profile_works",
       "read cycle profile PATH: Invalid(\"unsupported profile schema version 2\")"},
      {"gemm:no-profile", "blocked_gemm_with_cycle_profile_works",
       "open cycle profile PATH: Os { code: 2, kind: NotFound, message: \"No such file or directory\" }"},
      {"gemm:profile=tiles-1471", "blocked_gemm_with_cycle_profile_works",
       "assertion `left == right` failed\n  left: 1471\n right: 1472"},
      {"gemm:profile=tiles-1473", "blocked_gemm_with_cycle_profile_works",
       "assertion `left == right` failed\n  left: 1473\n right: 1472"},
      {"gemm:profile=zero-clock", "blocked_gemm_with_cycle_profile_works", "assertion failed: profile.clock_hz > 0"},
      {"gemm:profile=empty-tile", "blocked_gemm_with_cycle_profile_works",
       "assertion failed: profile.tiles.iter().all(|tile| !tile.samples.is_empty())"},
      {"gemm:profile=no-exchange", "blocked_gemm_with_cycle_profile_works", any_exchange},
      {"gemm:profile=no-compute", "blocked_gemm_with_cycle_profile_works", any_compute},
  };
  for (const FaultCase& c : cases) {
    // A fresh folder for each case, so a profile left by one failure is not counted in the next.
    ScratchFolder tmp;
    const Ran run = run_suite({"--exact", c.test}, {{"TMPDIR", tmp.path()}, {"VRK_SIM_FAULT", c.fault}});
    std::string message = c.message;
    // PATH stands for the profile's file name, which contains the suite's pid and so is known only
    // after the run. Messages without it stay as they are.
    if (const auto at = message.find("PATH"); at != std::string::npos) {
      message.replace(at, 4, tmp.path() + "/vrk-stack-gemm-profile-" + std::to_string(run.pid) + ".capnp");
    }
    EXPECT_EQ(run.exit_code(), 101) << c.fault;
    EXPECT_THAT(run.out, HasSubstr("\ntest " + std::string(c.test) + " ... FAILED\n")) << c.fault;
    // The match stops at the opening parenthesis, leaving out the part after it.
    EXPECT_THAT(run.out, HasSubstr("---- " + std::string(c.test) + " stdout ----\n\nthread '" + c.test + "' ("))
        << c.fault;
    // The panic line goes on with a position that is not checked; the message starts on the line
    // after it.
    const std::string::size_type report = run.out.find("panicked at crates/vrk-runtime/tests/hardware_e2e.cpp:");
    ASSERT_NE(report, std::string::npos) << c.fault << "\n" << run.out;
    const std::string after = run.out.substr(run.out.find('\n', report) + 1);
    // Taking one character more than the message and expecting a line feed there shows that the
    // message ends where it should, with nothing added.
    EXPECT_EQ(after.substr(0, message.size() + 1), message + "\n") << c.fault << "\n" << run.out;
    EXPECT_THAT(run.out, HasSubstr("test result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 17 filtered out"))
        << c.fault;
    // Whatever the runner wrote stays where it was for a failed GEMM test.
    if (std::string(c.fault).starts_with("gemm:profile=")) {
      // Only faults that spoil the content of the profile reach this check; `gemm:no-profile` does
      // not have the prefix.
      EXPECT_EQ(tmp.names().size(), 1u) << c.fault;
    }
  }
}

TEST(SuiteRun, TruncatedProfileEndsInTheReadersError) {
  ScratchFolder tmp;
  const Ran run = run_suite({"--exact", "blocked_gemm_with_cycle_profile_works"},
                            {{"TMPDIR", tmp.path()}, {"VRK_SIM_FAULT", "gemm:profile=truncated"}});
  EXPECT_EQ(run.exit_code(), 101);
  // The reader's own wording inside the parentheses is left open; it must only be present and stay
  // on one line.
  EXPECT_TRUE(std::regex_search(run.out, std::regex("\nread cycle profile [^\n]*: Capnp\\([^\n]+\\)\n"))) << run.out;
}

TEST(SuiteRun, AFailedHolderDoesNotHoldUpTheTestsAfterIt) {
  ScratchFolder tmp;
  // `all_tile` selects two tests, and one thread runs permutation before reduction. The fault
  // names permutation alone, so reduction can pass only if the failed test has given up the card.
  const Ran run = run_suite({"--test-threads", "1", "all_tile"},
                            {{"TMPDIR", tmp.path()}, {"VRK_SIM_FAULT", "hardware/permutation:exit=1"}});
  EXPECT_EQ(run.exit_code(), 101);
  // Matching both lines as one string also checks that they follow each other directly.
  EXPECT_THAT(run.out, HasSubstr("test all_tile_permutation_works ... FAILED\ntest all_tile_reduction_works ... ok\n"));
  EXPECT_THAT(run.out, HasSubstr("1 passed; 1 failed; 0 ignored; 0 measured; 16 filtered out"));
}

TEST(SuiteRun, SeveralWorkerThreadsNeverHaveTwoRunnersAlive) {
  ScratchFolder tmp;
  // Written on the callback's thread and read here after the run.
  std::atomic<int> most{0};
  std::atomic<int> samples{0};
  const Ran run =
      run_suite({"--test-threads", "4"}, {{"TMPDIR", tmp.path()}, {"VRK_SIM_FAULT", std::nullopt}}, [&](pid_t suite) {
        // Sample the suite's children until it has ended.
        while (!has_ended(suite)) {
          // Zombies are left out by runner_children, so a runner that has ended but is not yet
          // reaped does not count beside its successor. Only this callback writes the maximum, so
          // loading and storing it in separate steps loses nothing.
          most = std::max(most.load(), static_cast<int>(runner_children(suite).size()));
          ++samples;
        }
      });
  EXPECT_EQ(run.exit_code(), 0) << run.out;
  // Guards against a pass that rests on too few looks at the suite.
  EXPECT_GT(samples.load(), 10);
  // A maximum of 0 would mean that no runner was ever seen, and 2 that they overlapped; both fail.
  EXPECT_EQ(most.load(), 1) << "exactly one runner at a time, and at least one seen";
}

TEST(SuiteRun, FailFastLeavesNoRunnerBehind) {
  // Both graph runners hang. Two seconds in, whichever runner holds the card
  // is killed, so its test fails and fail fast stops the run, while the other
  // test takes the card and starts its own hanging runner. The suite must end
  // that runner (or keep it from starting) before it exits.
  const std::string marker = "VRK_TEST_MARKER_" + std::to_string(getpid()) + "_FAIL_FAST";
  // Tells a suite that stopped by itself from one the callback had to kill.
  std::atomic<bool> stopped_suite{false};
  const Ran run =
      run_suite({"-Z", "unstable-options", "--fail-fast", "--test-threads", "2", "all_tile"},
                {{"VRK_TEST_BOOTSTRAP", "1"}, {marker, "1"}, {"VRK_SIM_FAULT", "hardware:hang"}}, [&](pid_t suite) {
                  usleep(2'000'000);
                  for (const pid_t runner : runner_children(suite)) kill(runner, SIGKILL);
                  // A suite still alive after 30 seconds is killed so that run_suite can return
                  // and the test fails instead of hanging.
                  if (!ends_within(suite, std::chrono::seconds(30))) {
                    stopped_suite = true;
                    kill(suite, SIGKILL);
                  }
                });
  EXPECT_FALSE(stopped_suite.load()) << "the suite did not stop after the first failure";
  EXPECT_EQ(run.exit_code(), 101) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("failed with signal: 9 (SIGKILL)"));
  // Runners inherit the marker through the suite's environment, so this finds one even after its
  // parent has gone, when it is no longer among the suite's children. The pid in the marker's name
  // keeps test processes running side by side apart.
  EXPECT_EQ(processes_marked(marker + "=1"), 0) << "a runner outlived the suite";
}

}  // namespace
