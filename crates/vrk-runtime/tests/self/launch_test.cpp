#include "launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "suite_process.h"
#include "vrk/base/environment.h"
#include "vrk/base/os_error.h"
#include "vrk/harness.h"

namespace vrk::e2e {
namespace {

using base::os_error_text;
using ::testing::HasSubstr;
using testing::ScratchDir;

// The lines of the file a probe wrote.
std::vector<std::string> probe_lines(const std::string& path) { return testing::lines_of(testing::file_text(path)); }

// The message a launch failed with.
std::string launch_failure(const char* path, std::span<const EnvPair> environment = {}) {
  try {
    launch(device(), path, environment, "launch probe runner");
  } catch (const harness::TestFailure& failure) {
    return failure.message();
  }
  return "(no failure)";
}

TEST(StatusText, DescribesEveryWayARunnerEnds) {
  const std::pair<int, const char*> cases[] = {
      {0x0100, "exit status: 1"},   {0x0200, "exit status: 2"},
      {0xff00, "exit status: 255"}, {9, "signal: 9 (SIGKILL)"},
      {1, "signal: 1 (SIGHUP)"},    {16, "signal: 16 (SIGSTKFLT)"},
      {31, "signal: 31 (SIGSYS)"},  {11 | 0x80, "signal: 11 (SIGSEGV) (core dumped)"},
      {34, "signal: 34"},           {34 | 0x80, "signal: 34 (core dumped)"},
  };
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(status_text(ExitStatus{raw}), text) << "raw status " << raw;
    EXPECT_FALSE(ExitStatus{raw}.success());
  }
  EXPECT_TRUE(ExitStatus{0}.success());
}

TEST(OsErrorText, NamesTheErrorClass) {
  const std::pair<int, const char*> cases[] = {
      {1, "Os { code: 1, kind: PermissionDenied, message: \"Operation not permitted\" }"},
      {2, "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }"},
      {7, "Os { code: 7, kind: ArgumentListTooLong, message: \"Argument list too long\" }"},
      {8, "Os { code: 8, kind: Uncategorized, message: \"Exec format error\" }"},
      {11, "Os { code: 11, kind: WouldBlock, message: \"Resource temporarily unavailable\" }"},
      {12, "Os { code: 12, kind: OutOfMemory, message: \"Cannot allocate memory\" }"},
      {13, "Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }"},
      {20, "Os { code: 20, kind: NotADirectory, message: \"Not a directory\" }"},
      {26, "Os { code: 26, kind: ExecutableFileBusy, message: \"Text file busy\" }"},
      {36, "Os { code: 36, kind: InvalidFilename, message: \"File name too long\" }"},
      {40, "Os { code: 40, kind: FilesystemLoop, message: \"Too many levels of symbolic links\" }"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(os_error_text(code), text);
}

TEST(Launch, ReportsRunnersThatCannotStart) {
  ScratchDir dir;
  const std::string missing = dir.path() + "/missing-runner";
  const std::string not_executable = dir.path() + "/not-executable";
  const std::string garbage = dir.path() + "/garbage";
  std::ofstream(not_executable) << "#!/bin/true\n";
  chmod(not_executable.c_str(), 0644);
  std::ofstream(garbage) << "\x7f"
                            "ELF but not really a program";
  chmod(garbage.c_str(), 0755);

  EXPECT_EQ(launch_failure(missing.c_str()),
            "launch probe runner: Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
  EXPECT_EQ(launch_failure(not_executable.c_str()),
            "launch probe runner: Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }");
  EXPECT_EQ(launch_failure(garbage.c_str()),
            "launch probe runner: Os { code: 8, kind: Uncategorized, message: \"Exec format error\" }");
  EXPECT_EQ(launch_failure((dir.path() + "/").c_str()),
            "launch probe runner: Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }");
}

TEST(Launch, RunnerGetsTheSuiteEnvironmentWithPairsOnTop) {
  ScratchDir dir;
  const std::string out = dir.path() + "/probe.txt";
  setenv("VRK_PROBE_INHERITED", "kept", 1);
  setenv("VRK_PROBE_REPLACED", "old", 1);
  const EnvPair environment[] = {
      {"VRK_PROBE_OUT", out},
      {"VRK_PROBE_REPLACED", "new value = with equals"},
      {"VRK_PROBE_ADDED", ""},
  };
  const ExitStatus status = launch(device(), VRK_LAUNCH_PROBE, environment, "launch probe runner");
  ASSERT_TRUE(status.success()) << status_text(status);

  const std::vector<std::string> lines = probe_lines(out);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "argc=1");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(lines[1], std::string("cwd=") + cwd);
  const std::vector<std::string> env(lines.begin() + 4, lines.end());
  EXPECT_THAT(env, ::testing::Contains("VRK_PROBE_INHERITED=kept"));
  EXPECT_THAT(env, ::testing::Contains("VRK_PROBE_REPLACED=new value = with equals"));
  EXPECT_THAT(env, ::testing::Not(::testing::Contains("VRK_PROBE_REPLACED=old")));
  EXPECT_THAT(env, ::testing::Contains("VRK_PROBE_ADDED="));
  EXPECT_STREQ(std::getenv("VRK_PROBE_REPLACED"), "old") << "the suite's own environment must not change";
  unsetenv("VRK_PROBE_INHERITED");
  unsetenv("VRK_PROBE_REPLACED");
}

TEST(Launch, EmptyPairListPassesExactlyTheSuiteEnvironment) {
  ScratchDir dir;
  const std::string out = dir.path() + "/probe.txt";
  setenv("VRK_PROBE_OUT", out.c_str(), 1);
  const ExitStatus status = launch(device(), VRK_LAUNCH_PROBE, {}, "launch probe runner");
  unsetenv("VRK_PROBE_OUT");
  ASSERT_TRUE(status.success());
  setenv("VRK_PROBE_OUT", out.c_str(), 1);
  const std::vector<std::string> own = base::Environment::of_process().entries();
  unsetenv("VRK_PROBE_OUT");
  const std::vector<std::string> lines = probe_lines(out);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 4, lines.end()), ::testing::UnorderedElementsAreArray(own));
}

TEST(Launch, RunnerStartsWithDefaultSignalDispositionsAndNothingBlocked) {
  ScratchDir dir;
  const std::string out = dir.path() + "/probe.txt";
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  sigaction(SIGPIPE, &ignore, &previous);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigset_t previous_mask;
  pthread_sigmask(SIG_BLOCK, &block, &previous_mask);

  const EnvPair environment[] = {{"VRK_PROBE_OUT", out}};
  const ExitStatus status = launch(device(), VRK_LAUNCH_PROBE, environment, "launch probe runner");

  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(status.success());
  const std::vector<std::string> lines = probe_lines(out);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[2], "sigpipe=default");
  EXPECT_EQ(lines[3], "blocked=0");
}

TEST(Launch, ReturnsHowTheRunnerEnded) {
  const std::pair<EnvPair, const char*> cases[] = {
      {{"VRK_PROBE_EXIT", "3"}, "exit status: 3"},
      {{"VRK_PROBE_SIGNAL", "9"}, "signal: 9 (SIGKILL)"},
      {{"VRK_PROBE_SIGNAL", "15"}, "signal: 15 (SIGTERM)"},
      {{"VRK_PROBE_SIGNAL", "34"}, "signal: 34"},
  };
  for (const auto& [pair, text] : cases) {
    const EnvPair environment[] = {pair};
    EXPECT_EQ(status_text(launch(device(), VRK_LAUNCH_PROBE, environment, "launch probe runner")), text);
  }
}

TEST(RequireSuccess, NamesTheCapabilityAndTheStatus) {
  EXPECT_NO_THROW(require_success("local H2D and D2H", ExitStatus{0}));
  struct Case {
    const char* capability = nullptr;
    ExitStatus status;
    const char* text = nullptr;
  };
  const Case cases[] = {
      {"local H2D and D2H", ExitStatus{0x0100}, "hardware capability \"local H2D and D2H\" failed with exit status: 1"},
      {"local H2D and D2H", ExitStatus{9}, "hardware capability \"local H2D and D2H\" failed with signal: 9 (SIGKILL)"},
      // A double quote or backslash inside the capability gets a backslash.
      {"say \"hi\" \\ bye", ExitStatus{0x0100},
       "hardware capability \"say \\\"hi\\\" \\\\ bye\" failed with exit status: 1"},
  };
  for (const auto& [capability, status, text] : cases) {
    try {
      const int line = __LINE__ + 1;
      require_success(capability, status);
      ADD_FAILURE() << "no failure for " << text;
      (void)line;
    } catch (const harness::TestFailure& failure) {
      EXPECT_EQ(failure.message(), text);
      EXPECT_THAT(failure.where().file_name(), HasSubstr("launch_test.cpp"));
    }
  }
}

// Launching needs a guard, and only device() makes one: code that did not
// take the lock does not compile.
static_assert(!std::is_default_constructible_v<DeviceGuard>);
static_assert(!std::is_constructible_v<DeviceGuard, std::mutex&>);
static_assert(!std::is_copy_constructible_v<DeviceGuard> && !std::is_move_constructible_v<DeviceGuard>);

TEST(DeviceLock, IsReleasedWhenTheHolderFails) {
  try {
    [[maybe_unused]] const auto held = device();
    harness::fail("holder fails");
  } catch (const harness::TestFailure&) {
  }
  auto next = std::async(std::launch::async, [] {
    const auto _device = device();
    return true;
  });
  ASSERT_EQ(next.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(next.get());
}

TEST(ReapLiveRunner, EndsTheRunnerAWaitingTestStarted) {
  auto waiting = std::async(std::launch::async, [] {
    const EnvPair environment[] = {{"VRK_PROBE_SLEEP_MS", "30000"}};
    return launch(device(), VRK_LAUNCH_PROBE, environment, "launch probe runner");
  });
  // Give the launch time to start its runner, then stop it as an exiting
  // harness would.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (waiting.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    reap_live_runner();
  }
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  const ExitStatus status = waiting.get();
  EXPECT_EQ(status_text(status), "signal: 9 (SIGKILL)");
}

// What a child process does for the tests below: with a runner alive,
// interrupt_runners(SIGTERM); exits 0 when the launch came back with
// `expected` right after interrupt_runners returned, which took `at_least`
// (and less than 5 s more), and a later launch started nothing.
[[noreturn]] void interrupt_live_runner(const std::vector<EnvPair>& runner, const std::string& expected,
                                        std::chrono::seconds at_least) {
  ScratchDir dir;
  const std::string started = dir.path() + "/started";
  const std::string later_started = dir.path() + "/later";
  std::vector<EnvPair> environment = runner;
  environment.push_back({"VRK_PROBE_OUT", started});
  environment.push_back({"VRK_PROBE_SLEEP_MS", "60000"});
  auto waiting = std::async(std::launch::async,
                            [&] { return launch(device(), VRK_LAUNCH_PROBE, environment, "launch probe runner"); });
  while (access(started.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto start = std::chrono::steady_clock::now();
  interrupt_runners(SIGTERM);
  const auto took = std::chrono::steady_clock::now() - start;
  const bool ended =
      waiting.wait_for(std::chrono::seconds(5)) == std::future_status::ready && status_text(waiting.get()) == expected;
  const EnvPair later_out[] = {{"VRK_PROBE_OUT", later_started}};
  auto later = std::async(std::launch::async,
                          [&] { return launch(device(), VRK_LAUNCH_PROBE, later_out, "launch probe runner"); });
  const bool refused = later.wait_for(std::chrono::milliseconds(500)) == std::future_status::timeout &&
                       access(later_started.c_str(), F_OK) != 0;
  std::fprintf(stderr, "ended=%d refused=%d took=%lldms\n", ended, refused,
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // The refused launch's thread never returns: leave without waiting for it.
  std::_Exit(ended && refused && took >= at_least && took < at_least + std::chrono::seconds(5) ? 0 : 1);
}

// In a child process of its own, since a stopped run stays stopped.
void expect_interrupt_ends_runner(const std::vector<EnvPair>& runner, const std::string& expected,
                                  std::chrono::seconds at_least) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(interrupt_live_runner(runner, expected, at_least), ::testing::ExitedWithCode(0), "");
}

TEST(InterruptRunners, ForwardTheSignalReapTheRunnerAndRefuseNewOnes) {
  expect_interrupt_ends_runner({}, "signal: 15 (SIGTERM)", std::chrono::seconds(0));
}

TEST(InterruptRunners, KillARunnerThatOutlivesTheSignalTenSecondsLater) {
  expect_interrupt_ends_runner({{"VRK_PROBE_IGNORE_TERM", "1"}}, "signal: 9 (SIGKILL)", std::chrono::seconds(10));
}

}  // namespace
}  // namespace vrk::e2e
