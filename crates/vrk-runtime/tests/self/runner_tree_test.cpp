// Runners that behave as real ones do, end to end through the real binary:
// runner folders (VRK_RUNNER_DIR) of wrapper scripts around the simulated
// card's runners that leave a sleeper behind, run the runner without exec,
// or double-fork a daemon. Whatever a runner starts ends with its test,
// with its time limit and with its suite, however the suite ends; and a
// runner holds only its standard streams and the card's lock.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "suite_support.h"
#include "vrk/base/fd.h"
#include "vrk/base/proc.h"
#include "vrk/runtime/catalogue.h"
#include "vrk/runtime/launch.h"
#include "vrk/testing/processes.h"
#include "vrk/testing/program.h"
#include "vrk/testing/scratch_folder.h"
#include "vrk/testing/text.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace vrk::testing;
using vrk::e2e::testing::files_of_a_locked_runner;
using vrk::e2e::testing::runner_children;
using vrk::e2e::testing::without_vrk_variables;
using namespace std::chrono_literals;

constexpr const char* kAllPassed = "test result: ok. 18 passed; 0 failed;";
const std::vector<vrk::e2e::Runner> kRunners = {vrk::e2e::Runner::Hardware, vrk::e2e::Runner::Host,
                                                vrk::e2e::Runner::Randomized, vrk::e2e::Runner::Gemm};

// How a wrapper script starts the real runner.
enum class Wrapper {
  Sleeper,  // starts `sleep 1001 &`, then execs the runner
  NoExec,   // runs the runner as its child and waits for it
  Daemon,   // double-forks a sleeper into a session of its own, then execs the runner
};

const char* name_of(Wrapper wrapper) {
  switch (wrapper) {
    case Wrapper::Sleeper: return "sleeper";
    case Wrapper::NoExec: return "no exec";
    case Wrapper::Daemon: return "daemon";
  }
  return "?";
}

// A runner folder in `scratch` of wrappers around the build's own runners.
std::string wrapper_folder(const ScratchFolder& scratch, Wrapper wrapper) {
  std::string folder = scratch / "runners";
  mkdir(folder.c_str(), 0755);
  for (const vrk::e2e::Runner runner : kRunners) {
    const std::string real = vrk::e2e::runner_path(vrk::e2e::kRunnerDir, runner);
    std::string body = "#!/bin/sh\n";
    switch (wrapper) {
      case Wrapper::Sleeper: body += "sleep 1001 &\nexec " + real + "\n"; break;
      case Wrapper::NoExec: body += real + "\n"; break;
      case Wrapper::Daemon: body += "( setsid sleep 1001 & )\nexec " + real + "\n"; break;
    }
    const std::string path = vrk::e2e::runner_path(folder, runner);
    write_file(path, body);
    chmod(path.c_str(), 0755);
  }
  return folder;
}

// The live sleepers whose environment holds `marker`.
int sleepers(const std::string& marker) {
  int count = 0;
  for (const pid_t pid : vrk::base::all_pids()) {
    const auto stat = vrk::base::process_stat(pid);
    if (stat && stat->name == "sleep" && stat->state != 'Z' && environment_holds(pid, marker)) ++count;
  }
  return count;
}

// Waits up to `limit` until no live process holds `marker`: how many are left.
int marked_after(const std::string& marker, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int left = processes_marked(marker);
  while (left > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
    left = processes_marked(marker);
  }
  return left;
}

std::size_t launches_per_run() {
  std::size_t count = 0;
  for (const vrk::e2e::TestLaunches& test : vrk::e2e::suite_launches("/unused")) count += test.launches.size();
  return count;
}

TEST(RunnerTree, WrappedRunnersPassAndLeaveNothingBehindOnOneCardAndOnFour) {
  const std::size_t launches = launches_per_run();
  for (const Wrapper wrapper : {Wrapper::Sleeper, Wrapper::NoExec, Wrapper::Daemon}) {
    for (const bool four_cards : {false, true}) {
      for (const bool lock_file : {false, true}) {
        const std::string what = std::string(name_of(wrapper)) + (four_cards ? ", four cards" : ", one card") +
                                 (lock_file ? ", lock file" : "");
        ScratchFolder scratch;
        const std::string marker = "VRK_TEST_MARKER_" + std::to_string(getpid()) + "_TREE";
        EnvChanges env = without_vrk_variables({{"TMPDIR", scratch.path()},
                                                {"VRK_RUNNER_DIR", wrapper_folder(scratch, wrapper)},
                                                {"VRK_SIM_CARDS_DIR", scratch / "claims"},
                                                {marker, "1"}});
        if (four_cards) env["VRK_CARDS"] = "0,1,2,3";
        if (lock_file) env["VRK_DEVICE_LOCK"] = scratch / (four_cards ? "card-{card}.lock" : "card.lock");
        int most = 0;
        const Ran run = run_program({.path = VRK_SUITE_BINARY,
                                     .args = {"--test-threads", "4", "--show-output"},
                                     .env = env,
                                     .on_start = [&](pid_t suite) {
                                       while (!has_ended(suite)) most = std::max(most, sleepers(marker + "=1"));
                                     }});
        EXPECT_EQ(run.exit_code(), 0) << what << "\n" << run.out << run.err;
        EXPECT_THAT(run.out, HasSubstr(kAllPassed)) << what;
        const int ended = occurrences(run.out, "ended 1 process the runner left behind: ");
        EXPECT_EQ(ended, wrapper == Wrapper::NoExec ? 0 : static_cast<int>(launches)) << what << "\n" << run.out;
        EXPECT_LE(most, four_cards ? 4 : 1) << what << ": sleepers outlived their tests";
        EXPECT_EQ(processes_marked(marker + "=1"), 0) << what << ": a process of a runner outlived the suite";
      }
    }
  }
}

TEST(RunnerTree, ATimedOutRunnerTakesWhatItStartedWithIt) {
  ScratchFolder scratch;
  const std::string marker = "VRK_TEST_MARKER_" + std::to_string(getpid()) + "_TIMEOUT";
  // The GEMM runner, the one slow enough under a sanitizer to meet the
  // short limit, is left out.
  const Ran run =
      run_program({.path = VRK_SUITE_BINARY,
                   .args = {"--test-threads", "1", "--skip", "blocked_gemm_with_cycle_profile_works"},
                   .env = without_vrk_variables({{"TMPDIR", scratch.path()},
                                                 {"VRK_RUNNER_DIR", wrapper_folder(scratch, Wrapper::NoExec)},
                                                 {"VRK_SIM_FAULT", "hardware/fanout:hang"},
                                                 {"VRK_RUNNER_TIMEOUT", "2"},
                                                 {"VRK_CARDS", "0"},
                                                 {"VRK_SIM_CARDS_DIR", scratch / "claims"},
                                                 {marker, "1"}})});
  EXPECT_EQ(run.exit_code(), 101) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("test result: FAILED. 16 passed; 1 failed;")) << run.out;
  EXPECT_THAT(run.out, HasSubstr("runner timed out after 2 s (card 0)")) << run.out;
  EXPECT_THAT(run.out + run.err, Not(HasSubstr("is busy"))) << "the real runner outlived its wrapper";
  EXPECT_EQ(processes_marked(marker + "=1"), 0);
}

TEST(RunnerTree, AStoppedOrKilledSuiteTakesEveryTreeWithIt) {
  for (const int signo : {SIGTERM, SIGKILL}) {
    ScratchFolder scratch;
    const std::string marker = "VRK_TEST_MARKER_" + std::to_string(getpid()) + "_STOPPED";
    const std::string lock = scratch / "card-{card}.lock";
    const std::string runners = wrapper_folder(scratch, Wrapper::Daemon);
    const EnvChanges env = without_vrk_variables({{"TMPDIR", scratch.path()},
                                                  {"VRK_RUNNER_DIR", runners},
                                                  {"VRK_CARDS", "0,1,2,3"},
                                                  {"VRK_DEVICE_LOCK", lock},
                                                  {"VRK_SIM_CARDS_DIR", scratch / "claims"}});
    EnvChanges hanging = env;
    hanging["VRK_SIM_FAULT"] = "any:hang";
    hanging[marker] = "1";
    bool all_four = false;
    const Ran stopped = run_program(
        {.path = VRK_SUITE_BINARY, .args = {"--test-threads", "4"}, .env = hanging, .on_start = [&](pid_t suite) {
           for (int i = 0; i < 1000 && !all_four; ++i) {
             all_four = runner_children(suite).size() == 4 && sleepers(marker + "=1") == 4;
             std::this_thread::sleep_for(10ms);
           }
           kill(suite, signo);
         }});
    ASSERT_TRUE(all_four) << "four hanging runners and their daemons were not seen";
    EXPECT_TRUE(WIFSIGNALED(stopped.status) && WTERMSIG(stopped.status) == signo) << stopped.status;
    EXPECT_EQ(marked_after(marker + "=1", signo == SIGKILL ? 1000ms : 0ms), 0)
        << "a process of a runner outlived the suite, stopped by signal " << signo;
    const Ran next = run_program({.path = VRK_SUITE_BINARY, .args = {"--test-threads", "4"}, .env = env});
    EXPECT_EQ(next.exit_code(), 0) << next.out << next.err;
  }
}

TEST(RunnerTree, ARunnerHoldsOnlyItsStandardStreamsAndTheCardsLock) {
  ScratchFolder dir;
  const std::string lock = dir / "card.lock";
  // Opened without close-on-exec, as by `exec 7>file` in a shell that starts
  // the suite: the suite inherits it, its runners must not.
  vrk::base::UniqueFd inherited(open((dir / "inherited").c_str(), O_WRONLY | O_CREAT, 0644));
  ASSERT_TRUE(inherited.valid());
  std::map<int, std::string> runner_files = files_of_a_locked_runner(lock);
  std::set<int> others;
  int locks = 0;
  for (const auto& [number, file] : runner_files) {
    if (file == lock) {
      ++locks;
    } else if (number > 2) {
      others.insert(number);
    }
  }
  EXPECT_EQ(locks, 1) << "the card's lock file, once";
  EXPECT_TRUE(others.empty()) << "descriptor " << *others.begin() << " (" << runner_files[*others.begin()] << ")";
}

}  // namespace
