// The suite's answer to every way a run can go wrong, end to end through the
// real binary: runners that fail, dump core, hang, are missing or are not
// programs; standard output that is closed or full; a log file that cannot be
// created. In every case: the exact message, exit status 101, each selected
// test reported exactly once, and a report that still parses.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "suite_support.h"
#include "vrk/runtime/catalogue.h"
#include "vrk/testing/processes.h"
#include "vrk/testing/program.h"
#include "vrk/testing/scratch_folder.h"
#include "vrk/testing/text.h"
#include "vrk/testing/xml.h"

namespace {

using ::testing::HasSubstr;
using namespace vrk::testing;
using vrk::e2e::testing::runner_children;

Ran run_suite(const std::vector<std::string>& args, const EnvChanges& env = {}) {
  return run_program({.path = VRK_SUITE_BINARY, .args = args, .env = env});
}

// How many lines report a result for `test` in the pretty format.
int result_lines(const std::string& out, const std::string& test) {
  int count = 0;
  for (const std::string& line : lines_of(out)) {
    if (line.starts_with("test " + test + " ... ")) ++count;
  }
  return count;
}

// Every line of a JSON-lines report is one object in the report's form.
void expect_json_lines(const std::string& out) {
  const std::regex object(R"re(^\{ "[a-z_]+": .* \}$)re");
  for (const std::string& line : lines_of(out)) EXPECT_TRUE(std::regex_match(line, object)) << line;
}

// Every test of the suite, from its catalogue.
std::vector<std::string> all_tests() {
  std::vector<std::string> names;
  for (const vrk::harness::TestEntry& entry : vrk::e2e::catalogue()) names.emplace_back(entry.name);
  return names;
}

TEST(FaultMatrix, EveryFailingRunnerIsReportedOnceAndTheRestStillRun) {
  // One failure per runner kind, in several ways at once; every other test
  // passes. Two worker threads, so failures and passes interleave.
  ScratchFolder tmp;
  const EnvChanges env = {{"TMPDIR", tmp.path()},
                          {"VRK_SIM_FAULT",
                           "hardware/reduction:exit=7;hardware/fanout:signal=15;host/VRK_HOST_TEST_TILE=100:mismatch;"
                           "randomized/7640891576956012809:exit=1;gemm:profile=empty-tile"}};
  const Ran run = run_suite({"--test-threads", "2"}, env);
  EXPECT_EQ(run.exit_code(), 101);
  for (const std::string& test : all_tests()) EXPECT_EQ(result_lines(run.out, test), 1) << test;
  EXPECT_THAT(run.out, HasSubstr("test result: FAILED. 13 passed; 5 failed; 0 ignored; 0 measured; 0 filtered out"));
  for (const char* message : {
           "hardware capability \"all-tile reduction graph\" failed with exit status: 7\n",
           "hardware capability \"single-source multicast graph\" failed with signal: 15 (SIGTERM)\n",
           "hardware capability \"64-KiB high-address H2D and D2H\" failed with exit status: 1\n",
           "hardware capability \"randomized exchange graph seed 0x6a09e667f3bcc909\" failed with exit status: 1\n",
           "assertion failed: profile.tiles.iter().all(|tile| !tile.samples.is_empty())\n",
       }) {
    EXPECT_THAT(run.out, HasSubstr(message));
  }
  // The mismatching runner said what it found, straight on the console.
  EXPECT_THAT(run.err, HasSubstr("data mismatch on tile"));
}

TEST(FaultMatrix, MachineReadableReportsStayWellFormed) {
  ScratchFolder tmp;
  const EnvChanges env = {
      {"TMPDIR", tmp.path()},
      {"VRK_TEST_BOOTSTRAP", "1"},
      {"VRK_SIM_FAULT", "hardware/permutation:exit=3;host/VRK_HOST_TEST_BYTES=64:signal=9;gemm:no-profile"}};
  const Ran json = run_suite({"-Z", "unstable-options", "--format", "json"}, env);
  EXPECT_EQ(json.exit_code(), 101);
  expect_json_lines(json.out);
  const std::vector<std::string> lines = lines_of(json.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 18 }");
  EXPECT_THAT(lines.back(), HasSubstr("\"event\": \"failed\", \"passed\": 14, \"failed\": 4, "));
  int results = 0;
  for (const std::string& line : lines) {
    results += line.starts_with("{ \"type\": \"test\", \"name\": ");
  }
  EXPECT_EQ(results, 18);

  const Ran junit = run_suite({"-Z", "unstable-options", "--format", "junit"}, env);
  EXPECT_EQ(junit.exit_code(), 101);
  EXPECT_EQ(xml_faults(junit.out), "") << junit.out;
  EXPECT_THAT(junit.out, HasSubstr("failures=\"4\" tests=\"18\" skipped=\"0\""));
}

TEST(FaultMatrix, MisspeltFaultRuleFailsTheTestsItWasMeantFor) {
  // The runners a rule names refuse it when it can never fire, so instead of
  // a green run the tests of those runners fail, each runner saying why.
  struct Case {
    std::string rule;
    std::string line;
    int failed;
  };
  const Case cases[] = {
      {"hardware/reducton:exit=1",
       "vrk-hardware-e2e: VRK_SIM_FAULT rule \"hardware/reducton:exit=1\": no graph test \"reducton\"\n", 5},
      {"host/VRK_HOST_TEST_TILEZ=1471:signal=9",
       "vrk-host-e2e: VRK_SIM_FAULT rule \"host/VRK_HOST_TEST_TILEZ=1471:signal=9\": host does not read "
       "VRK_HOST_TEST_TILEZ\n",
       11},
  };
  for (const Case& c : cases) {
    ScratchFolder tmp;
    const Ran run = run_suite({"--test-threads", "2"}, {{"TMPDIR", tmp.path()}, {"VRK_SIM_FAULT", c.rule}});
    EXPECT_EQ(run.exit_code(), 101) << c.rule;
    EXPECT_THAT(run.out, HasSubstr(std::to_string(18 - c.failed) + " passed; " + std::to_string(c.failed) + " failed;"))
        << c.rule;
    // One line per failed test: each one's first launch is refused.
    EXPECT_EQ(occurrences(run.err, c.line), c.failed) << run.err;
  }
}

TEST(FaultMatrix, CoreDumpingRunnerIsNamedAsSuch) {
  // The runner raises SIGABRT from the temporary folder with core dumps
  // allowed; whether a core is written depends on the system's settings,
  // and the status text must agree with what happened.
  ScratchFolder tmp;
  const Ran run = run_suite({"--exact", "local_h2d_and_d2h_round_trip_works"},
                            {{"TMPDIR", tmp.path()}, {"VRK_SIM_FAULT", "host:core=6"}});
  EXPECT_EQ(run.exit_code(), 101);
  const bool dumped = !tmp.names().empty();
  EXPECT_THAT(run.out,
              HasSubstr(std::string("hardware capability \"local H2D and D2H\" failed with signal: 6 (SIGABRT)") +
                        (dumped ? " (core dumped)\n" : "\n")));
}

TEST(FaultMatrix, RunnersThatCannotBeStartedFailTheirTestsWithTheOsError) {
  // A second build of the suite looks for its runners in a folder this test
  // fills: the host runner is missing, the graph runner is not executable,
  // the randomized runner is not a program, the GEMM runner is a folder.
  namespace fs = std::filesystem;
  const fs::path dir = VRK_BROKEN_RUNNER_DIR;
  fs::remove_all(dir);
  fs::create_directories(dir / "vrk-gemm-e2e");
  std::ofstream(dir / "vrk-hardware-e2e") << "#!/bin/sh\nexit 0\n";
  chmod((dir / "vrk-hardware-e2e").c_str(), 0644);
  std::ofstream(dir / "vrk-randomized-e2e") << "this is not a program\n";
  chmod((dir / "vrk-randomized-e2e").c_str(), 0755);

  const Ran run = run_program({.path = VRK_BROKEN_SUITE_BINARY, .args = {"--test-threads", "3"}});
  EXPECT_EQ(run.exit_code(), 101);
  for (const std::string& test : all_tests()) EXPECT_EQ(result_lines(run.out, test), 1) << test;
  EXPECT_THAT(run.out, HasSubstr("test result: FAILED. 0 passed; 18 failed;"));
  EXPECT_THAT(run.out, HasSubstr("\nlaunch host exchange test runner: Os { code: 2, kind: NotFound, message: "
                                 "\"No such file or directory\" }\n"));
  EXPECT_THAT(run.out, HasSubstr("\nlaunch direct multicast hardware test runner: Os { code: 13, kind: "
                                 "PermissionDenied, message: \"Permission denied\" }\n"));
  EXPECT_THAT(run.out, HasSubstr("\nlaunch randomized hardware test runner: Os { code: 8, kind: Uncategorized, "
                                 "message: \"Exec format error\" }\n"));
  EXPECT_THAT(run.out, HasSubstr("\nlaunch profiled blocked GEMM hardware test runner: Os { code: 13, kind: "
                                 "PermissionDenied, message: \"Permission denied\" }\n"));
  fs::remove_all(dir);
}

TEST(FaultMatrix, UnwritableStandardOutputEndsTheRunWithAnIoError) {
  struct Case {
    const char* what;
    Stdout stdout_to;
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {"closed, run",
       Stdout::closed(),
       {"d2h"},
       "error: io error when listing tests: Bad file descriptor (os error 9)\n"},
      {"full, run",
       Stdout::file("/dev/full"),
       {"d2h"},
       "error: io error when listing tests: No space left on device (os error 28)\n"},
      {"full, listing",
       Stdout::file("/dev/full"),
       {"--list"},
       "error: io error when listing tests: No space left on device (os error 28)\n"},
  };
  for (const Case& c : cases) {
    const Ran run = run_program({.path = VRK_SUITE_BINARY, .args = c.args, .stdout_to = c.stdout_to});
    EXPECT_EQ(run.exit_code(), 101) << c.what;
    EXPECT_THAT(run.err, HasSubstr(c.message)) << c.what;
  }
}

TEST(FaultMatrix, LogFileThatCannotBeCreatedStopsTheRunBeforeAnyTest) {
  ScratchFolder tmp;
  const std::string marker = "VRK_TEST_MARKER_" + std::to_string(getpid()) + "_LOG";
  const Ran run = run_suite({"--logfile", tmp / "no/such/folder/log"}, {{marker, "1"}});
  EXPECT_EQ(run.exit_code(), 101);
  EXPECT_EQ(run.err,
            "warning: `--logfile` is deprecatederror: io error when listing tests: No such file or directory (os "
            "error 2)\n");
  EXPECT_THAT(run.out, ::testing::Not(HasSubstr("running")));
}

TEST(FaultMatrix, HangingRunnerWarnsEveryWaitingTestOnceAndLosesNothing) {
  // The fanout runner hangs while holding the card. Past the 60-second mark
  // it gets one warning, and so does the other test if it is still waiting
  // for the card; then the hung runner, and no other, is killed: its test
  // fails, and the other test runs (if it has not yet) and passes. The hung
  // runner is known by its graph variable, so a slow run (a sanitizer build)
  // cannot have the other test's runner killed in its place.
  ScratchFolder tmp;
  const Ran run = run_program({.path = VRK_SUITE_BINARY,
                               .args = {"--test-threads", "2", "multicast"},
                               .env = {{"TMPDIR", tmp.path()}, {"VRK_SIM_FAULT", "hardware/fanout:hang"}},
                               .on_start = [](pid_t suite) {
                                 if (ends_within(suite, std::chrono::seconds(62))) return;
                                 for (int i = 0; i < 600; ++i) {
                                   for (const pid_t runner : runner_children(suite, "VRK_GRAPH_TEST=fanout"))
                                     kill(runner, SIGKILL);
                                   if (ends_within(suite, std::chrono::milliseconds(100))) return;
                                 }
                               }});
  EXPECT_EQ(run.exit_code(), 101) << run.out;
  const std::string warning = " has been running for over 60 seconds\n";
  const auto warnings = [&](const std::string& test) {
    int count = 0;
    for (const std::string& line : lines_of(run.out)) {
      count += line == "test " + test + warning.substr(0, warning.size() - 1);
    }
    return count;
  };
  EXPECT_EQ(warnings("direct_multicast_works"), 1) << run.out;
  EXPECT_EQ(result_lines(run.out, "direct_multicast_works"), 1);
  EXPECT_EQ(result_lines(run.out, "multicast_receiver_can_send_in_same_phase"), 1);
  // The other test waited for the card through the warning period unless it
  // had the card first and finished before the hang began.
  const auto other_done = run.out.find("test multicast_receiver_can_send_in_same_phase ... ok\n");
  const auto hang_warned = run.out.find("test direct_multicast_works" + warning);
  ASSERT_NE(other_done, std::string::npos) << run.out;
  EXPECT_EQ(warnings("multicast_receiver_can_send_in_same_phase"), other_done > hang_warned ? 1 : 0) << run.out;
  EXPECT_THAT(run.out,
              HasSubstr("hardware capability \"single-source multicast graph\" failed with signal: 9 (SIGKILL)\n"));
  EXPECT_THAT(run.out, HasSubstr("1 passed; 1 failed; 0 ignored; 0 measured; 16 filtered out"));
}

}  // namespace
