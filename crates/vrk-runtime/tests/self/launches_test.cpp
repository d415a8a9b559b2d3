// The suite's launch table: the launches are those the suite has always made
// (pinned as text), the bodies make exactly these, every one of them
// succeeds silently on the simulated card, and every fault rule the README
// shows makes some of them fail.
#include "vrk/runtime/launches.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "suite_support.h"
#include "vrk/base/environment.h"
#include "vrk/runtime/catalogue.h"
#include "vrk/runtime/scenario.h"
#include "vrk/testing/processes.h"
#include "vrk/testing/program.h"
#include "vrk/testing/scratch_folder.h"
#include "vrk/testing/text.h"

namespace vrk::e2e {
namespace {

using testing::without_vrk_variables;
using vrk::testing::EnvChanges;
using vrk::testing::file_text;
using vrk::testing::lines_of;
using vrk::testing::Ran;
using vrk::testing::run_program;
using vrk::testing::ScratchFolder;

// A launch as the probe runner prints it: its runner's name and the
// variables in the order the runner was given them.
std::string probe_line(const Launch& launch) {
  std::string line(runner_name(launch.runner));
  line += ':';
  for (const EnvPair& pair : launch.environment) line += " " + pair.name + "=" + pair.value;
  return line;
}

TEST(SuiteLaunches, AreTheLaunchesTheSuiteHasAlwaysMade) {
  std::ostringstream table;
  for (const TestLaunches& test : suite_launches("PROFILE")) {
    for (const Launch& launch : test.launches) {
      table << test.test << " | " << probe_line(launch) << " | " << launch.launch_text << " | " << launch.capability
            << "\n";
    }
  }
  EXPECT_EQ(table.str(),
            file_text(std::string(VRK_SOURCE_ROOT) + "/crates/vrk-runtime/tests/self/golden/launches.txt"));
}

TEST(SuiteLaunches, EveryBodyMakesExactlyItsTestsLaunches) {
  // The suite with a probe in every runner's place, on one thread: each test's
  // line "test <name> ... " is followed by the lines its runners print.
  ScratchFolder tmp;
  const Ran run = run_program({.path = VRK_PROBE_SUITE_BINARY,
                               .args = {"--test-threads", "1"},
                               .env = without_vrk_variables({{"TMPDIR", tmp.path()}, {"VRK_PROBE_ECHO", "1"}})});
  std::map<std::string, std::vector<std::string>> made;
  std::string test;
  for (std::string line : lines_of(run.out)) {
    if (line.starts_with("test ") && line.find(" ... ") != std::string::npos) {
      test = line.substr(5, line.find(" ... ") - 5);
      line = line.substr(line.find(" ... ") + 5);
    }
    if (line.starts_with("vrk-")) made[test].push_back(line);
  }

  std::map<std::string, std::vector<std::string>> expected;
  const std::string profile = gemm_profile_path(tmp.path(), run.pid);
  for (const TestLaunches& entry : suite_launches(profile)) {
    for (const Launch& launch : entry.launches) expected[std::string(entry.test)].push_back(probe_line(launch));
  }
  ASSERT_EQ(expected.size(), catalogue().size());
  EXPECT_EQ(made, expected) << run.out;
}

TEST(SuiteLaunches, EveryLaunchSucceedsSilentlyOnTheSimulatedCard) {
  ScratchFolder tmp;
  const std::string profile = tmp / "profile.capnp";
  for (const TestLaunches& test : suite_launches(profile)) {
    for (const Launch& launch : test.launches) {
      EnvChanges pairs;
      for (const EnvPair& pair : launch.environment) pairs[pair.name] = pair.value;
      const Ran run =
          run_program({.path = runner_path(kRunnerDir, launch.runner), .env = without_vrk_variables(pairs)});
      EXPECT_EQ(run.exit_code(), 0) << probe_line(launch) << "\n" << run.err;
      EXPECT_EQ(run.out + run.err, "") << probe_line(launch);
    }
  }
  EXPECT_EQ(unlink(profile.c_str()), 0) << "the GEMM runner wrote its profile";
}

// Every value of VRK_SIM_FAULT the README shows, as written there.
std::vector<std::string> documented_fault_rules() {
  const std::string readme = file_text(std::string(VRK_SOURCE_ROOT) + "/README.md");
  const std::regex assignment(R"(VRK_SIM_FAULT=(?:'([^']*)'|([^\s'`]+)))");
  std::vector<std::string> rules;
  for (auto it = std::sregex_iterator(readme.begin(), readme.end(), assignment); it != std::sregex_iterator(); ++it) {
    rules.push_back((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
  }
  return rules;
}

// Whether the GEMM test's checks accept the profile at `path`.
bool sound_profile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const auto profile = package::ProfileReport::read(fd);
  if (!profile) return false;
  try {
    check_gemm_profile(*profile);
  } catch (const harness::TestFailure&) {
    return false;
  }
  return true;
}

TEST(SuiteLaunches, EveryDocumentedFaultRuleMatchesAndFires) {
  // Each documented value, set for every launch of the suite: no runner
  // refuses it, and at least one launch ends otherwise than a silent exit 0
  // (a runner still running after 5 seconds hangs) with a sound profile.
  const std::vector<std::string> rules = documented_fault_rules();
  ASSERT_GE(rules.size(), 5u);
  ScratchFolder tmp;
  const std::string profile = tmp / "profile.capnp";
  for (const std::string& rule : rules) {
    int fired = 0;
    for (const TestLaunches& test : suite_launches(profile)) {
      for (const Launch& launch : test.launches) {
        EnvChanges pairs = {{"VRK_SIM_FAULT", rule}, {"TMPDIR", tmp.path()}};
        for (const EnvPair& pair : launch.environment) pairs[pair.name] = pair.value;
        unlink(profile.c_str());
        bool hung = false;
        const Ran run = run_program({.path = runner_path(kRunnerDir, launch.runner),
                                     .env = without_vrk_variables(pairs),
                                     .on_start = [&](pid_t runner) {
                                       hung = !vrk::testing::ends_within(runner, std::chrono::seconds(5));
                                       if (hung) kill(runner, SIGKILL);
                                     }});
        EXPECT_EQ(run.err.find("VRK_SIM_FAULT"), std::string::npos) << rule << ": " << run.err;
        const bool clean = !hung && run.status == 0 && run.out + run.err == "";
        fired += !clean || (launch.runner == Runner::Gemm && !sound_profile(profile));
      }
    }
    EXPECT_GE(fired, 1) << rule << " fired in no launch of the suite";
  }
}

}  // namespace
}  // namespace vrk::e2e
