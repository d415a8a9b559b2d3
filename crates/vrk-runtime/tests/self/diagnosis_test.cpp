// What a failing hardware test tells, end to end through the real binary:
// the runner's own lines in every report with VRK_TEST_RUNNER_OUTPUT=capture,
// the reproduce line (pasted into a shell, it fails again the same way), the
// kept GEMM profile, and VRK_RUNNER_TIMEOUT ending a hanging runner.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "suite_support.h"
#include "vrk/base/fd.h"
#include "vrk/runtime/launch.h"
#include "vrk/testing/processes.h"
#include "vrk/testing/program.h"
#include "vrk/testing/scratch_folder.h"
#include "vrk/testing/text.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace vrk::testing;
using vrk::e2e::testing::runner_children;
using namespace std::chrono_literals;
using Env = EnvChanges;

Ran run_suite(const std::vector<std::string>& args, const Env& env) {
  return run_program({.path = VRK_SUITE_BINARY, .args = args, .env = env});
}

const std::string kHighAddress = "high_address_large_h2d_and_d2h_work";
const std::string kMismatch = "vrk-host-e2e: data mismatch on tile 100 at address 0x60000: expected 0x";

TEST(RunnerOutput, CapturedLineReachesEveryReportOnce) {
  ScratchFolder dir;
  const Env env = {{"TMPDIR", dir.path()},
                   {"VRK_TEST_BOOTSTRAP", "1"},
                   {"VRK_TEST_RUNNER_OUTPUT", "capture"},
                   {"VRK_SIM_FAULT", "host/VRK_HOST_TEST_TILE=100:mismatch"}};
  // Two tests: the passing one's runner is silent, the failing one's line is
  // its test's alone.
  const std::vector<std::string> tests = {"--exact", kHighAddress, "local_h2d_and_d2h_round_trip_works"};

  const Ran pretty = run_suite(tests, env);
  EXPECT_EQ(pretty.exit_code(), 101);
  EXPECT_EQ(occurrences(pretty.out, kMismatch), 1) << pretty.out;
  // In the failure section, before the failure report.
  EXPECT_TRUE(std::regex_search(
      pretty.out, std::regex("---- " + kHighAddress + " stdout ----\n" + kMismatch +
                             "[0-9a-f]+, found 0x[0-9a-f]+\nreproduce: [^\n]+\n\nthread '" + kHighAddress + "'")))
      << pretty.out;
  EXPECT_EQ(occurrences(pretty.err, kMismatch), 1) << "the console shows it as it comes:\n" << pretty.err;

  std::vector<std::string> args = tests;
  args.insert(args.end(), {"-Z", "unstable-options", "--format", "json"});
  const Ran json = run_suite(args, env);
  EXPECT_EQ(json.exit_code(), 101);
  for (const std::string& line : lines_of(json.out)) {
    EXPECT_TRUE(std::regex_match(line, std::regex(R"re(^\{ "[a-z_]+": .* \}$)re"))) << line;
  }
  EXPECT_EQ(occurrences(json.out, kMismatch), 1);
  EXPECT_TRUE(std::regex_search(json.out, std::regex("\\{ \"type\": \"test\", \"name\": \"" + kHighAddress +
                                                     "\", \"event\": \"failed\", \"stdout\": \"" + kMismatch)))
      << json.out;
  EXPECT_THAT(json.err, Not(HasSubstr("data mismatch"))) << "nothing of the runner reaches the console";

  args.back() = "junit";
  const Ran junit = run_suite(args, env);
  EXPECT_EQ(junit.exit_code(), 101);
  EXPECT_EQ(occurrences(junit.out, kMismatch), 1);
  EXPECT_TRUE(std::regex_search(
      junit.out, std::regex("name=\"" + kHighAddress + "\"[^>]*><failure[^>]*/><system-out><!\\[CDATA\\[" + kMismatch)))
      << junit.out;
  EXPECT_THAT(junit.err, Not(HasSubstr("data mismatch")));

  // Unset, the runner writes to the console as it always did.
  Env inherit = env;
  inherit.erase("VRK_TEST_RUNNER_OUTPUT");
  const Ran plain = run_suite(tests, inherit);
  EXPECT_THAT(plain.out, Not(HasSubstr("data mismatch")));
  EXPECT_THAT(plain.out, Not(HasSubstr("reproduce:")));
  EXPECT_EQ(occurrences(plain.err, kMismatch), 1);
}

TEST(RunnerOutput, TenMebibytesOnEachStreamArriveWhole) {
  // The probe writes both streams in turns: a suite that read one pipe at a
  // time, or only after the runner's end, would leave it blocked on a full
  // pipe forever.
  constexpr long kBytes = 10 * 1024 * 1024 + 40;  // whole lines of 100 bytes
  const Ran run =
      run_program({.path = VRK_PROBE_SUITE_BINARY,
                   .args = {"--exact", "local_h2d_and_d2h_round_trip_works", "--show-output"},
                   .env = {{"VRK_TEST_RUNNER_OUTPUT", "capture"}, {"VRK_PROBE_FLOOD", std::to_string(kBytes)}}});
  EXPECT_EQ(run.exit_code(), 0) << run.err.substr(0, 2000);
  const std::string out_line = std::string(99, 'o');
  const std::string err_line = std::string(99, 'e');
  std::size_t outs = 0;
  std::size_t errs = 0;
  for (const std::string& line : lines_of(run.out)) {
    outs += line == out_line;
    errs += line == err_line;
  }
  EXPECT_EQ(outs, static_cast<std::size_t>(kBytes / 100));
  EXPECT_EQ(errs, static_cast<std::size_t>(kBytes / 100));
}

// The reproduce lines of a pretty report, without their "reproduce: ".
std::vector<std::string> reproduce_commands(const std::string& out) {
  std::vector<std::string> commands;
  for (const std::string& line : lines_of(out)) {
    if (line.starts_with("reproduce: ")) commands.push_back(line.substr(11));
  }
  return commands;
}

// Runs `command` alone with `shell` from the repository root, no VRK_
// variable of this process reaching it; returns its raw wait status.
int run_in_shell(const std::string& command, const std::string& shell = "/bin/sh") {
  Env env = vrk::e2e::testing::without_vrk_variables();
  env["VRK_REPRODUCE"] = command;
  return run_program({.path = shell,
                      .args = {"-c", "cd '" VRK_SOURCE_ROOT "' && exec " + shell + " -c \"$VRK_REPRODUCE\""},
                      .env = std::move(env)})
      .status;
}

TEST(RunnerOutput, ReproduceLineFailsAgainInAShellWithTheSameStatus) {
  // A temporary folder whose name needs quoting, so the profile path does.
  ScratchFolder scratch;
  const std::string dir = scratch / "it's a dir";
  std::filesystem::create_directory(dir);
  const std::string fault = "host/VRK_HOST_TEST_TILE=100:mismatch;gemm:exit=5";
  const Ran run = run_suite({"--exact", kHighAddress, "blocked_gemm_with_cycle_profile_works"},
                            {{"TMPDIR", dir}, {"VRK_TEST_RUNNER_OUTPUT", "capture"}, {"VRK_SIM_FAULT", fault}});
  EXPECT_EQ(run.exit_code(), 101);
  const std::vector<std::string> commands = reproduce_commands(run.out);
  ASSERT_EQ(commands.size(), 2u) << run.out;
  // The fault rules the runner inherited, then exactly the variables the
  // suite added, in the order it added them.
  const std::string inherited = "VRK_SIM_FAULT='" + fault + "' ";
  EXPECT_THAT(commands, ::testing::Contains(inherited +
                                            "VRK_HOST_TEST_TILE=100 VRK_HOST_TEST_BYTES=65536 "
                                            "VRK_HOST_TEST_ADDRESS=0x60000 " +
                                            vrk::e2e::runner_path(vrk::e2e::kRunnerDir, vrk::e2e::Runner::Host)));
  EXPECT_THAT(commands,
              ::testing::Contains(::testing::StartsWith(inherited + "VRK_GEMM_DIMENSION=128 VRK_PROFILE_OUTPUT='")));
  for (const std::string& command : commands) {
    const int status = run_in_shell(command);
    ASSERT_TRUE(WIFEXITED(status)) << command;
    const int expected = command.find("VRK_GEMM") != std::string::npos ? 5 : 1;
    EXPECT_EQ(WEXITSTATUS(status), expected) << command;
  }
}

TEST(RunnerOutput, ReproduceLineKeepsBytesThatAreNotUtf8) {
  // A runner folder whose name holds the byte 0xff, which every report
  // would show as U+FFFD.
  ScratchFolder scratch;
  const std::string runners = scratch / "runners-\xff";
  std::filesystem::create_directory(runners);
  for (const auto runner :
       {vrk::e2e::Runner::Hardware, vrk::e2e::Runner::Host, vrk::e2e::Runner::Randomized, vrk::e2e::Runner::Gemm}) {
    std::filesystem::create_symlink(vrk::e2e::runner_path(vrk::e2e::kRunnerDir, runner),
                                    vrk::e2e::runner_path(runners, runner));
  }
  const Ran run = run_suite({"--exact", "local_h2d_and_d2h_round_trip_works"}, {{"TMPDIR", scratch.path()},
                                                                                {"VRK_RUNNER_DIR", runners},
                                                                                {"VRK_TEST_RUNNER_OUTPUT", "capture"},
                                                                                {"VRK_SIM_FAULT", "host:exit=4"}});
  EXPECT_EQ(run.exit_code(), 101) << run.err;
  EXPECT_THAT(run.out, Not(HasSubstr("\xEF\xBF\xBD"))) << run.out;
  const std::vector<std::string> commands = reproduce_commands(run.out);
  ASSERT_EQ(commands.size(), 1u) << run.out;
  EXPECT_THAT(commands[0], HasSubstr("/runners-$'\\xff'/vrk-host-e2e"));
  const int status = run_in_shell(commands[0], "/bin/bash");
  ASSERT_TRUE(WIFEXITED(status)) << commands[0];
  EXPECT_EQ(WEXITSTATUS(status), 4) << commands[0];
}

TEST(RunnerOutput, FailedGemmTestSaysWhereItsProfileStays) {
  ScratchFolder dir;
  const std::string gemm = "blocked_gemm_with_cycle_profile_works";
  const Env capture = {{"TMPDIR", dir.path()}, {"VRK_TEST_RUNNER_OUTPUT", "capture"}};

  Env wrong = capture;
  wrong["VRK_SIM_FAULT"] = "gemm:profile=zero-clock";
  const Ran checked = run_suite({"--exact", gemm}, wrong);
  EXPECT_EQ(checked.exit_code(), 101);
  ASSERT_EQ(dir.names().size(), 1u);
  const std::string path = dir / dir.names().front();
  // The runner succeeded, so there is nothing to reproduce; the line comes
  // before the failure report.
  EXPECT_THAT(checked.out, HasSubstr("stdout ----\ncycle profile kept at " + path + "\n\nthread '" + gemm + "'"));
  EXPECT_THAT(checked.out, Not(HasSubstr("reproduce:")));
  std::filesystem::remove(path);

  // No profile written: nothing kept, nothing said.
  Env missing = capture;
  missing["VRK_SIM_FAULT"] = "gemm:no-profile";
  const Ran unread = run_suite({"--exact", gemm}, missing);
  EXPECT_THAT(unread.out, HasSubstr("open cycle profile "));
  EXPECT_THAT(unread.out, Not(HasSubstr("kept at")));

  // Without capture, as before.
  Env plain = wrong;
  plain.erase("VRK_TEST_RUNNER_OUTPUT");
  EXPECT_THAT(run_suite({"--exact", gemm}, plain).out, Not(HasSubstr("kept at")));
}

// Two suites with one pid (each the first process of a PID namespace of its
// own, as in a container) and one temporary folder: what the first said it
// kept is still there, unchanged, after a second that failed the same way
// and a third that passed.
TEST(RunnerOutput, AKeptProfileSurvivesLaterRunsWithTheSamePid) {
  if (run_program({.path = "/usr/bin/unshare", .args = {"-pf", "true"}}).exit_code() != 0) {
    GTEST_SKIP() << "unshare -pf cannot make a PID namespace here (it needs root or user namespaces)";
  }
  ScratchFolder dir;
  const std::string gemm = "blocked_gemm_with_cycle_profile_works";
  const auto in_namespace = [&](const Env& env) {
    return run_program({.path = "/usr/bin/unshare", .args = {"-pf", VRK_SUITE_BINARY, "--exact", gemm}, .env = env});
  };
  const Env failing = {
      {"TMPDIR", dir.path()}, {"VRK_TEST_RUNNER_OUTPUT", "capture"}, {"VRK_SIM_FAULT", "gemm:profile=zero-clock"}};
  const std::regex kept("cycle profile kept at ([^\n]+)\n");
  std::smatch found;

  const Ran first = in_namespace(failing);
  EXPECT_EQ(first.exit_code(), 101) << first.err;
  ASSERT_TRUE(std::regex_search(first.out, found, kept)) << first.out;
  const std::string first_kept = found[1];
  EXPECT_EQ(first_kept, dir / "vrk-stack-gemm-profile-1-kept-1.capnp");
  const std::string bytes = file_text(first_kept);

  const Ran second = in_namespace(failing);
  EXPECT_EQ(second.exit_code(), 101) << second.err;
  ASSERT_TRUE(std::regex_search(second.out, found, kept)) << second.out;
  EXPECT_EQ(found[1], dir / "vrk-stack-gemm-profile-1-kept-2.capnp");

  Env passing = failing;
  passing.erase("VRK_SIM_FAULT");
  EXPECT_EQ(in_namespace(passing).exit_code(), 0);
  EXPECT_EQ(file_text(first_kept), bytes);
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"vrk-stack-gemm-profile-1-kept-1.capnp",
                                                   "vrk-stack-gemm-profile-1-kept-2.capnp"}));
}

// Closes whatever this process inherited beyond the standard streams, then
// runs the rest of the command with at most `limit` descriptors open.
std::string with_descriptors(int limit) {
  return "for fd in /proc/$$/fd/*; do fd=${fd##*/}; [ \"$fd\" -gt 2 ] && eval \"exec $fd>&-\"; done; ulimit -n " +
         std::to_string(limit) + " && exec \"$0\" \"$@\"";
}

// Arguments that cannot be read (no descriptor left for /proc/self/cmdline)
// stop the harness: read as none, a listing would run every test, on the
// card.
TEST(OutOfDescriptors, ArgumentsThatCannotBeReadStopTheHarness) {
  if (!VRK_STATIC_PROGRAMS) GTEST_SKIP() << "a dynamically linked suite needs a descriptor to load before main";
  const Ran run = run_program({.path = "/bin/bash", .args = {"-c", with_descriptors(3), VRK_SUITE_BINARY, "--list"}});
  EXPECT_EQ(run.exit_code(), 101);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr(") panicked at crates/vrk-harness/src/entry.cpp:"));
  EXPECT_THAT(
      run.err,
      HasSubstr(":\ncannot read the command line from /proc/self/cmdline: Too many open files (os error 24)\n"));
}

// With no descriptor left for a runner's pipes (four open at most: the
// standard streams and one more, whatever this process inherited closed
// first), each launch fails its test with the system's reason, and the run
// ends with a full report and status 101.
TEST(OutOfDescriptors, ALaunchWithoutPipesFailsItsTestAndTheRunGoesOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtimes need descriptors of their own (their memory checks go through a pipe), "
                  "so with four descriptors they fail before the launch does";
#endif
  const std::string script = with_descriptors(4);
  for (const char* output : {"capture", "inherit"}) {
    const Ran run = run_program({.path = "/bin/bash",
                                 .args = {"-c", script, VRK_SUITE_BINARY, "--exact",
                                          "local_h2d_and_d2h_round_trip_works", "initialized_local_tile_d2h_works"},
                                 .env = {{"VRK_TEST_RUNNER_OUTPUT", output}}});
    EXPECT_EQ(run.exit_code(), 101) << output << "\n" << run.err;
    EXPECT_EQ(occurrences(run.out,
                          "\nlaunch host exchange test runner: Os { code: 24, kind: Uncategorized, message: "
                          "\"Too many open files\" }\n"),
              2)
        << output << "\n"
        << run.out;
    EXPECT_THAT(run.out, HasSubstr("\ntest result: FAILED. 0 passed; 2 failed;")) << output;
  }
}

TEST(RunnerTimeout, EndsAHangingRunnerAndTheOtherTestsPass) {
  // The hanging runner and three quick ones (slow runners, as in a sanitizer
  // build, could outlive 2 s themselves). The card's lock file is held here
  // for 3 s first, so every test waits longer than the limit for the card
  // before its runner starts: that wait must not count.
  const std::vector<std::string> tests = {"--exact", "direct_multicast_works", "local_h2d_and_d2h_round_trip_works",
                                          "initialized_local_tile_d2h_works", "remote_tile_h2d_and_d2h_work"};
  for (const char* threads : {"1", "4"}) {
    ScratchFolder dir;
    const std::string lock = dir / "card.lock";
    vrk::base::UniqueFd held(open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(flock(held.get(), LOCK_EX), 0);
    const std::string marker = "VRK_TEST_MARKER_" + std::to_string(getpid()) + "_TIMEOUT";
    std::chrono::steady_clock::duration lived{};
    std::vector<std::string> args = {"--test-threads", threads};
    args.insert(args.end(), tests.begin(), tests.end());
    const Ran run =
        run_program({.path = VRK_SUITE_BINARY,
                     .args = args,
                     .env = {{"TMPDIR", dir.path()},
                             {"VRK_DEVICE_LOCK", lock},
                             {"VRK_RUNNER_TIMEOUT", "2"},
                             {"VRK_SIM_FAULT", "hardware/fanout:hang"},
                             {marker, "1"}},
                     .on_start = [&](pid_t suite) {
                       std::this_thread::sleep_for(3s);
                       held.reset();
                       // From the hanging runner's appearance to its end.
                       const auto hanging = [&] { return !runner_children(suite, "VRK_GRAPH_TEST=fanout").empty(); };
                       for (int i = 0; i < 30000 && !hanging() && !has_ended(suite); ++i)
                         std::this_thread::sleep_for(1ms);
                       const auto seen = std::chrono::steady_clock::now();
                       for (const pid_t runner : runner_children(suite, "VRK_GRAPH_TEST=fanout")) {
                         ends_within(runner, 60s);
                       }
                       lived = std::chrono::steady_clock::now() - seen;
                     }});
    EXPECT_EQ(run.exit_code(), 101) << threads;
    EXPECT_THAT(run.out, HasSubstr("hardware capability \"single-source multicast graph\" failed with signal: 15 "
                                   "(SIGTERM): runner timed out after 2 s\n"));
    EXPECT_THAT(run.out, HasSubstr("test result: FAILED. 3 passed; 1 failed;")) << run.out;
    EXPECT_GE(lived, 1500ms) << threads;
    EXPECT_LE(lived, 13s) << threads;
    EXPECT_EQ(processes_marked(marker + "=1"), 0);
  }
}

TEST(SuiteSettingsInTheBinary, UnusableValueStopsTheRunBeforeAnyTest) {
  const std::pair<std::string, std::string> cases[] = {
      {"VRK_RUNNER_TIMEOUT", "VRK_RUNNER_TIMEOUT is `abc`, should be a positive number of seconds."},
      {"VRK_TEST_RUNNER_OUTPUT", "VRK_TEST_RUNNER_OUTPUT is `abc`, should be `inherit` or `capture`."},
  };
  for (const auto& [variable, message] : cases) {
    const Ran run = run_suite({}, {{variable, "abc"}});
    EXPECT_EQ(run.exit_code(), 101);
    EXPECT_THAT(run.err, HasSubstr(message + "\n"));
    EXPECT_THAT(run.out, Not(HasSubstr("running")));
  }
}

}  // namespace
