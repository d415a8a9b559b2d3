// The suite's launch table: the launches are those the suite has always made
// (pinned as text), the bodies make exactly these, and every one of them
// succeeds silently on the simulated card.
#include "launches.h"

#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalogue.h"
#include "scenario.h"
#include "suite_process.h"
#include "vrk/base/environment.h"

namespace vrk::e2e {
namespace {

using testing::file_text;
using testing::lines_of;
using testing::run_suite_binary;
using testing::ScratchDir;
using testing::SuiteOptions;
using testing::SuiteRun;
using testing::without_vrk_variables;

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
  EXPECT_EQ(table.str(), file_text(std::string(VRK_SOURCE_ROOT) + "/crates/vrk-runtime/tests/self/golden/launches.txt"));
}

TEST(SuiteLaunches, EveryBodyMakesExactlyItsTestsLaunches) {
  // The suite with a probe in every runner's place, on one thread: each test's
  // line "test <name> ... " is followed by the lines its runners print.
  ScratchDir tmp;
  const SuiteRun run =
      run_suite_binary(VRK_PROBE_SUITE_BINARY, {"--test-threads", "1"},
                       SuiteOptions{without_vrk_variables({{"TMPDIR", tmp.path()}, {"VRK_PROBE_ECHO", "1"}}), nullptr,
                                    std::nullopt});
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
  const std::string profile = gemm_profile_path(base::Environment::of({{"TMPDIR", tmp.path()}}), run.pid);
  for (const TestLaunches& entry : suite_launches(profile)) {
    for (const Launch& launch : entry.launches) expected[std::string(entry.test)].push_back(probe_line(launch));
  }
  ASSERT_EQ(expected.size(), catalogue().size());
  EXPECT_EQ(made, expected) << run.out;
}

TEST(SuiteLaunches, EveryLaunchSucceedsSilentlyOnTheSimulatedCard) {
  ScratchDir tmp;
  const std::string profile = tmp.path() + "/profile.capnp";
  for (const TestLaunches& test : suite_launches(profile)) {
    for (const Launch& launch : test.launches) {
      std::map<std::string, std::string> pairs;
      for (const EnvPair& pair : launch.environment) pairs[pair.name] = pair.value;
      const SuiteRun run = run_suite_binary(runner_path(launch.runner), {},
                                            SuiteOptions{without_vrk_variables(pairs), nullptr, std::nullopt});
      EXPECT_EQ(run.exit_code(), 0) << probe_line(launch) << "\n" << run.err;
      EXPECT_EQ(run.out + run.err, "") << probe_line(launch);
    }
  }
  EXPECT_EQ(unlink(profile.c_str()), 0) << "the GEMM runner wrote its profile";
}

}  // namespace
}  // namespace vrk::e2e
