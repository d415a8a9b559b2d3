/*
 * Starts a small program through launch() and compares what it inherited and how it ended with
 * fixed texts. launch_probe and launch_failure each make a RunnerSupervisor and hand the guard
 * from its device() to launch; the first starts the probe, the second a path that is expected not
 * to start. The probe reports into the file named by VRK_PROBE_OUT, which a test reads back once
 * launch has returned: four fixed lines, then the environment. The tests of status and error texts
 * start no process. The static_asserts and the last test cover the guard itself: who can make one,
 * and that a failure releases it.
 */
#include "vrk/runtime/launch.h"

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

#include "vrk/base/environment.h"
#include "vrk/base/os_error.h"
#include "vrk/harness.h"
#include "vrk/testing/scratch_folder.h"
#include "vrk/testing/text.h"

namespace vrk::e2e {
namespace {

using base::os_error_text;
using ::testing::HasSubstr;
using vrk::testing::ScratchFolder;

// The lines of the file a probe wrote.
std::vector<std::string> probe_lines(const std::string& path) {
  return vrk::testing::lines_of(vrk::testing::file_text(path));
}

// A launch of the probe, which stands in for a runner named by its path,
// through a supervisor of its own.
ExitStatus launch_probe(std::span<const EnvPair> environment) {
  // The guard from device() is a temporary that lives to the end of the return expression, so it
  // is held for the whole launch.
  RunnerSupervisor supervisor(kRunnerDir);
  return launch(supervisor.device(), VRK_LAUNCH_PROBE, environment, "launch probe runner");
}

// The message a launch failed with.
std::string launch_failure(const char* path, std::span<const EnvPair> environment = {}) {
  RunnerSupervisor supervisor(kRunnerDir);
  try {
    // The status is dropped on purpose: a program that does start ends in "(no failure)", whatever
    // its exit status.
    launch(supervisor.device(), path, environment, "launch probe runner");
  } catch (const harness::TestFailure& failure) {
    return failure.message();
  }
  return "(no failure)";
}

// The raw numbers are wait statuses: the exit code is in the second byte (0x0100 is 1, 0xff00 is
// 255), the signal in the low seven bits, and 0x80 marks a core dump, so 11 | 0x80 is signal 11
// with a core. Signal 34 is shown without a name.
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

// The codes are Linux errno values. Two codes can share a kind and differ only in the message, as
// 1 and 13 do, and a code may have no kind of its own: 8 is Uncategorized.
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
  ScratchFolder dir;
  const std::string missing = dir / "missing-runner";
  const std::string not_executable = dir / "not-executable";
  const std::string garbage = dir / "garbage";
  std::ofstream(not_executable) << "#!/bin/true\n";
  // With no execute bit for anyone, even root is refused, so the result does not depend on who
  // runs the test.
  chmod(not_executable.c_str(), 0644);
  // The literal is split after \x7f because E is a hexadecimal digit and would otherwise be read
  // as part of the escape. The stream is a temporary, closed at the end of the statement; a file
  // still open for writing would fail to start as busy (26) instead.
  std::ofstream(garbage) << "\x7f"
                            "ELF but not really a program";
  // The execute bit lets the kernel get as far as the contents, which it refuses with 8; without
  // it the answer would be 13, as above.
  chmod(garbage.c_str(), 0755);

  EXPECT_EQ(launch_failure(missing.c_str()),
            "launch probe runner: Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
  EXPECT_EQ(launch_failure(not_executable.c_str()),
            "launch probe runner: Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }");
  EXPECT_EQ(launch_failure(garbage.c_str()),
            "launch probe runner: Os { code: 8, kind: Uncategorized, message: \"Exec format error\" }");
  // The path names the folder itself. A folder cannot be executed whatever its permission bits,
  // and the kernel reports that as 13 too.
  EXPECT_EQ(launch_failure((dir.path() + "/").c_str()),
            "launch probe runner: Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }");
}

TEST(Launch, RunnerGetsTheSuiteEnvironmentWithPairsOnTop) {
  ScratchFolder dir;
  const std::string out = dir / "probe.txt";
  // Three cases in one launch: a variable only the suite has, one that both the suite and the
  // pairs set, and one only the pairs set.
  setenv("VRK_PROBE_INHERITED", "kept", 1);
  setenv("VRK_PROBE_REPLACED", "old", 1);
  const EnvPair environment[] = {
      {"VRK_PROBE_OUT", out},
      {"VRK_PROBE_REPLACED", "new value = with equals"},
      {"VRK_PROBE_ADDED", ""},
  };
  const ExitStatus status = launch_probe(environment);
  ASSERT_TRUE(status.success()) << status_text(status);

  const std::vector<std::string> lines = probe_lines(out);
  // The probe writes argc, cwd, sigpipe and blocked before the environment, so entry 4 is the
  // first variable. The check keeps the fixed indices and begin() + 4 in range.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "argc=1");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(lines[1], std::string("cwd=") + cwd);
  const std::vector<std::string> env(lines.begin() + 4, lines.end());
  EXPECT_THAT(env, ::testing::Contains("VRK_PROBE_INHERITED=kept"));
  EXPECT_THAT(env, ::testing::Contains("VRK_PROBE_REPLACED=new value = with equals"));
  // An environment block may hold the same name twice, so finding the new value does not prove
  // that the old one is gone.
  EXPECT_THAT(env, ::testing::Not(::testing::Contains("VRK_PROBE_REPLACED=old")));
  EXPECT_THAT(env, ::testing::Contains("VRK_PROBE_ADDED="));
  EXPECT_STREQ(std::getenv("VRK_PROBE_REPLACED"), "old") << "the suite's own environment must not change";
  unsetenv("VRK_PROBE_INHERITED");
  unsetenv("VRK_PROBE_REPLACED");
}

TEST(Launch, EmptyPairListPassesExactlyTheSuiteEnvironment) {
  ScratchFolder dir;
  const std::string out = dir / "probe.txt";
  // With no pairs to carry it, the probe's output path has to come from the suite's own
  // environment.
  setenv("VRK_PROBE_OUT", out.c_str(), 1);
  const ExitStatus status = launch_probe({});
  unsetenv("VRK_PROBE_OUT");
  ASSERT_TRUE(status.success());
  // Set again to the same value, so that the list taken next holds the entry the probe inherited;
  // without it the two lists would differ by one.
  setenv("VRK_PROBE_OUT", out.c_str(), 1);
  const std::vector<std::string> own = base::Environment::of_process().entries();
  unsetenv("VRK_PROBE_OUT");
  const std::vector<std::string> lines = probe_lines(out);
  ASSERT_GE(lines.size(), 4u);
  // Entries are matched one to one in any order, so an extra, missing or repeated variable fails.
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 4, lines.end()), ::testing::UnorderedElementsAreArray(own));
}

TEST(Launch, RunnerStartsWithDefaultSignalDispositionsAndNothingBlocked) {
  ScratchFolder dir;
  const std::string out = dir / "probe.txt";
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  // An ignored signal and a blocked signal both survive exec. Setting one of each here means that
  // the probe sees the defaults only if launching restores them.
  sigaction(SIGPIPE, &ignore, &previous);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigset_t previous_mask;
  pthread_sigmask(SIG_BLOCK, &block, &previous_mask);

  const EnvPair environment[] = {{"VRK_PROBE_OUT", out}};
  const ExitStatus status = launch_probe(environment);

  // Both settings are put back before the first assertion, which may leave the test early.
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(status.success());
  const std::vector<std::string> lines = probe_lines(out);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[2], "sigpipe=default");
  EXPECT_EQ(lines[3], "blocked=0");
}

// An exit code other than 0 or a signal is a result that launch returns, not a failure it throws.
// For a signal the probe resets the disposition to the default and raises it on itself.
TEST(Launch, ReturnsHowTheRunnerEnded) {
  const std::pair<EnvPair, const char*> cases[] = {
      {{"VRK_PROBE_EXIT", "3"}, "exit status: 3"},
      {{"VRK_PROBE_SIGNAL", "9"}, "signal: 9 (SIGKILL)"},
      {{"VRK_PROBE_SIGNAL", "15"}, "signal: 15 (SIGTERM)"},
      {{"VRK_PROBE_SIGNAL", "34"}, "signal: 34"},
  };
  for (const auto& [pair, text] : cases) {
    const EnvPair environment[] = {pair};
    EXPECT_EQ(status_text(launch_probe(environment)), text);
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
      // The failure carries the place of the call in this file, not a place inside
      // require_success.
      EXPECT_THAT(failure.where().file_name(), HasSubstr("launch_test.cpp"));
    }
  }
}

// Launching needs a guard, and only the supervisor's device() makes one: code
// that did not take the lock does not compile.
static_assert(!std::is_default_constructible_v<DeviceGuard>);
static_assert(!std::is_constructible_v<DeviceGuard, RunnerSupervisor&>);
// is_constructible judges from outside the class, so a private constructor counts as none.
static_assert(!std::is_constructible_v<DeviceGuard, RunnerSupervisor&, std::mutex&>);
// A guard can be neither copied nor moved, so a lock has one holder; device() can still return one
// by value, since it is built directly in the caller's variable.
static_assert(!std::is_copy_constructible_v<DeviceGuard> && !std::is_move_constructible_v<DeviceGuard>);

TEST(DeviceLock, IsReleasedWhenTheHolderFails) {
  RunnerSupervisor supervisor(kRunnerDir);
  try {
    [[maybe_unused]] const auto held = supervisor.device();
    // The exception leaves the block while `held` is alive, so only unwinding can release the
    // guard.
    harness::fail("holder fails");
  } catch (const harness::TestFailure&) {
  }
  // The second attempt runs on another thread, where a guard still held would make it wait.
  // `supervisor` is declared before `next` and so outlives the thread, which the future's
  // destructor waits for.
  auto next = std::async(std::launch::async, [&] {
    const auto _device = supervisor.device();
    return true;
  });
  ASSERT_EQ(next.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(next.get());
}

}  // namespace
}  // namespace vrk::e2e
