// The log file: created or emptied with the process's permission mask, one
// line per result or listed entry, and its errors as values.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "report.h"
#include "report_support.h"
#include "vrk/testing/scratch_folder.h"
#include "vrk/testing/text.h"

namespace vrk::harness {
namespace {

using namespace std::chrono_literals;
using report_test::completed;
using report_test::entry_named;
using vrk::testing::file_text;
using vrk::testing::ScratchFolder;

TEST(LogFile, OneLinePerResult) {
  ScratchFolder dir;
  const std::string path = dir / "run.log";
  // The temporary stream closes at the end of this statement, so the old text is in the file
  // before the log is created.
  std::ofstream(path) << "left over from an earlier run\n";

  TestEntry ignored_with_reason = entry_named("ignored_with_reason");
  ignored_with_reason.ignore_message = "needs a second card";
  const TestEntry ok = entry_named("ok_test");
  const TestEntry failed = entry_named("failed_test");
  const TestEntry message = entry_named("message_test");
  const TestEntry ignored = entry_named("ignored_test");
  const TestEntry slow = entry_named("slow_test");
  TestEntry bench = entry_named("bench_sum");
  bench.bench = [](Bencher&) {};
  CompletedTest measured = completed(bench, TestResult::Kind::Bench);
  measured.result.bench.median_ns = 2500;
  measured.result.bench.deviation_ns = 100;

  auto log = LogFile::create(path);
  ASSERT_TRUE(log) << log.error().description;
  EXPECT_EQ(file_text(path), "") << "an existing file is emptied";
  // A CompletedTest points to its entry, so the entries are named variables that outlive the
  // array. A time is added in seconds with three decimals when there is one: 1234567ns gives
  // <0.001s>, and std::nullopt gives nothing.
  const CompletedTest results[] = {
      completed(ok, TestResult::Kind::Ok, "output is not logged\n"),
      completed(ok, TestResult::Kind::Ok, "", 1234567ns),
      completed(failed, TestResult::Kind::Failed, "", 2s),
      completed(message, TestResult::Kind::FailedWithMessage, "", std::nullopt, "test did not panic as expected"),
      completed(ignored, TestResult::Kind::Ignored),
      completed(ignored_with_reason, TestResult::Kind::Ignored),
      completed(slow, TestResult::Kind::TimeLimitExceeded, "", 1500ms),
      measured,
  };
  for (const CompletedTest& result : results) {
    ASSERT_TRUE(log->write_result(result));
  }
  // Lines are written straight through, not held until the file closes.
  EXPECT_EQ(file_text(path),
            "ok ok_test\n"
            "ok ok_test <0.001s>\n"
            "failed failed_test <2.000s>\n"
            "failed: test did not panic as expected message_test\n"
            "ignored ignored_test\n"
            "ignored: needs a second card ignored_with_reason\n"
            "failed (time limit exceeded) slow_test <1.500s>\n" +
                bench_summary(measured.result.bench) + " bench_sum\n");
}

// A test a stop kept from starting is logged as an ignored one with its
// message, whatever the entry's own ignore reason.
TEST(LogFile, TestNotRunIsLoggedAsIgnored) {
  ScratchFolder dir;
  const std::string path = dir / "stopped.log";
  TestEntry later = entry_named("later");
  // The entry has a reason of its own so that the log line would show it if the result's message
  // did not take its place.
  later.ignore_message = "needs a second card";
  auto log = LogFile::create(path);
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->write_result(
      completed(later, TestResult::Kind::NotRun, "", std::nullopt, "not run: interrupted by SIGHUP")));
  EXPECT_EQ(file_text(path), "ignored: not run: interrupted by SIGHUP later\n");
}

TEST(LogFile, ListedEntries) {
  ScratchFolder dir;
  const std::string path = dir / "list.log";
  TestEntry bench = entry_named("bench_sum");
  bench.bench = [](Bencher&) {};
  {
    auto log = LogFile::create(path);
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->write_listed(entry_named("a_test")));
    ASSERT_TRUE(log->write_listed(bench));
  }
  // A listed line starts with the kind of entry, where a result line starts with the outcome.
  EXPECT_EQ(file_text(path), "test a_test\nbenchmark bench_sum\n");
  static_assert(!std::is_copy_constructible_v<LogFile> && std::is_move_constructible_v<LogFile>,
                "a log file has one owner");
}

TEST(LogFile, PermissionsFollowTheProcessMask) {
  ScratchFolder dir;
  for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{0}}) {
    // The mask takes effect when a file is created, so each mask gets a new file. The name holds
    // the decimal value: 022 is 18, giving mode18.log.
    const std::string path = dir / ("mode" + std::to_string(mask) + ".log");
    // The mask belongs to the whole process. It is put back right after the create, before an
    // assertion can leave the test with it changed.
    const mode_t previous = ::umask(mask);
    auto log = LogFile::create(path);
    ::umask(previous);
    ASSERT_TRUE(log);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The 0777 drops the file type bits from st_mode. For mask 027 the expected value is 0666 &
    // ~027 = 0640.
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask) << "umask " << mask;
  }
}

TEST(LogFile, ErrorsAreValues) {
  ScratchFolder dir;
  // The parent folders do not exist and create does not make them, so opening the file fails with
  // error 2.
  auto missing = LogFile::create(dir / "no/such/dir.log");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().description, "No such file or directory (os error 2)");

  // On Linux /dev/full opens normally but fails writes with ENOSPC, so create succeeds and the
  // error comes from write_result. A line held in a buffer would fail too late for this check.
  auto full = LogFile::create("/dev/full");
  ASSERT_TRUE(full);
  const TestEntry ok = entry_named("ok_test");
  const IoResult written = full->write_result(completed(ok, TestResult::Kind::Ok));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().description, "No space left on device (os error 28)");
}

TEST(LogFile, FixtureRunAndListingMatchGolden) {
  ScratchFolder dir;
  const std::string path = dir / "fixture.log";
  // run_fixture puts --test-threads 1 in front of these arguments, so results are not logged by
  // several tests at once and their order can be compared.
  const vrk::testing::Ran run = report_test::run_fixture(
      {"-Z", "unstable-options", "--report-time", "--quiet", "--logfile", path, "--exact", "expected_text_wrong",
       "fails_plainly", "ignored_plain", "ignored_with_reason", "passes", "passes_printing"},
      {{"VRK_TEST_BOOTSTRAP", "1"}});
  EXPECT_EQ(run.exit_code(), 101);
  // Times differ between runs, so a part such as <0.002s> becomes <Ts> before the comparison.
  report_test::expect_golden("report_logfile.txt", report_test::normalised(file_text(path)));

  // Without --exact the words match parts of names, and matching either is enough: bench finds
  // bench_sum and card finds the three card_user tests.
  const vrk::testing::Ran listed = report_test::run_fixture({"--list", "--logfile", path, "bench", "card"});
  EXPECT_EQ(listed.exit_code(), 0);
  EXPECT_EQ(file_text(path), "benchmark bench_sum\ntest card_user_a\ntest card_user_b\ntest card_user_c\n")
      << "the listing empties the log of the run before";
}

}  // namespace
}  // namespace vrk::harness
