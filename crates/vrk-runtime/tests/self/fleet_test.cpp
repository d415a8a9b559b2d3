// The suite among other processes, end to end through the real binary: two
// suite processes sharing one card through VRK_DEVICE_LOCK, and runs stopped
// by SIGTERM or SIGINT while a runner hangs.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "suite_support.h"
#include "vrk/base/signal.h"
#include "vrk/runtime/catalogue.h"
#include "vrk/testing/processes.h"
#include "vrk/testing/program.h"
#include "vrk/testing/scratch_folder.h"
#include "vrk/testing/text.h"
#include "vrk/testing/xml.h"

namespace {

using ::testing::HasSubstr;
using namespace vrk::testing;
using vrk::e2e::testing::files_of_a_locked_runner;
using vrk::e2e::testing::runner_children;
using vrk::e2e::testing::runners_of;
using namespace std::chrono_literals;

// Whether `runner` is still there, as a zombie too until it is reaped: a
// later process given its pid started at another time.
bool still_there(const ProcessStat& runner) {
  const auto now = process_stat(runner.pid);
  return now && now->name.starts_with("vrk-") && now->start_time == runner.start_time;
}

TEST(DeviceLockFile, TwoSuitesSharingItNeverHaveTwoRunnersAlive) {
  ScratchFolder dir;
  const std::string lock = dir / "card.lock";  // created by the suites
  const EnvChanges env = {{"VRK_DEVICE_LOCK", lock}, {"TMPDIR", dir.path()}};
  std::atomic<pid_t> suites[2] = {0, 0};
  std::atomic<bool> done{false};
  int overlaps = 0;
  std::set<pid_t> parents_seen;
  std::thread sampler([&] {
    while (!done) {
      // One runner seen, then another of the other suite: if the first is
      // still the same process afterwards, the two were alive together.
      std::vector<ProcessStat> seen;
      for (const auto& suite : suites) {
        if (const pid_t pid = suite.load()) {
          for (const ProcessStat& one : runners_of(pid)) seen.push_back(one);
        }
      }
      for (const ProcessStat& one : seen) parents_seen.insert(one.parent);
      if (seen.size() >= 2 && still_there(seen.front())) ++overlaps;
    }
  });
  const auto run = [&](int index) {
    return run_program(
        {.path = VRK_SUITE_BINARY, .args = {"--test-threads", "4"}, .env = env, .on_start = [&, index](pid_t pid) {
           suites[index] = pid;
         }});
  };
  auto first = std::async(std::launch::async, run, 0);
  auto second = std::async(std::launch::async, run, 1);
  const Ran a = first.get();
  const Ran b = second.get();
  done = true;
  sampler.join();
  EXPECT_EQ(a.exit_code(), 0) << a.out << a.err;
  EXPECT_EQ(b.exit_code(), 0) << b.out << b.err;
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(parents_seen.size(), 2u) << "the sampler saw the runners of both suites";
  EXPECT_TRUE(std::filesystem::exists(lock));
}

// The descriptors this process would pass to a child: those without
// close-on-exec, by number.
std::set<int> inheritable_descriptors() {
  std::set<int> numbers;
  for (const auto& [number, file] : open_files(getpid())) {
    const int flags = fcntl(number, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) numbers.insert(number);
  }
  return numbers;
}

// The runner holds the card's lock file, so that the card stays locked as
// long as the runner lives, and nothing else the suite opened: its other
// descriptors are those the suite itself inherited. They are read once two
// looks 50 ms apart agree, past the runner's start, where the loader and a
// sanitizer's runtime hold files of the runner's own for a moment.
TEST(DeviceLockFile, IsTheOneDescriptorOfTheSuiteItsRunnerHolds) {
  ScratchFolder dir;
  const std::string lock = dir / "card.lock";
  std::set<int> expected = inheritable_descriptors();
  expected.insert({0, 1, 2});
  const std::map<int, std::string> runner_files = files_of_a_locked_runner(lock);
  std::set<int> locks;
  for (const auto& [number, file] : runner_files) {
    if (file == lock) {
      locks.insert(number);
    } else {
      EXPECT_TRUE(expected.contains(number)) << "descriptor " << number << " (" << file << ") of the suite's own";
    }
  }
  EXPECT_EQ(locks.size(), 1u) << "the card's lock file, once";
}

TEST(DeviceLockFile, ThatCannotBeOpenedFailsTheTest) {
  ScratchFolder dir;
  const std::pair<std::string, std::string> cases[] = {
      {dir / "no/such/folder/card.lock", "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }"},
      {dir.path(), "Os { code: 21, kind: Uncategorized, message: \"Is a directory\" }"},
  };
  for (const auto& [path, error] : cases) {
    const Ran run = run_program(
        {.path = VRK_SUITE_BINARY, .args = {"--exact", "direct_multicast_works"}, .env = {{"VRK_DEVICE_LOCK", path}}});
    EXPECT_EQ(run.exit_code(), 101);
    EXPECT_THAT(run.out, HasSubstr("\nopen device lock " + path + ": " + error + "\n")) << run.out;
  }
}

TEST(StoppedRun, LeavesNoRunnerAndReportsTheInterruptedTestInEveryFormat) {
  struct Case {
    int signo;
    const char* threads;
    const char* format;
  };
  const Case cases[] = {
      {SIGTERM, "1", "pretty"}, {SIGTERM, "4", "json"},  {SIGTERM, "4", "junit"},
      {SIGINT, "1", "junit"},   {SIGINT, "4", "pretty"}, {SIGINT, "1", "json"},
  };
  for (const Case& c : cases) {
    const std::string what =
        std::string(vrk::base::signal_name(c.signo).value_or("?")) + ", " + c.threads + " threads, " + c.format;
    ScratchFolder dir;
    const std::string marker = "VRK_TEST_MARKER_" + std::to_string(getpid()) + "_STOP";
    const std::string xml = dir / "report.xml";
    const Ran run =
        run_program({.path = VRK_SUITE_BINARY,
                     .args = {"--test-threads", c.threads, "-Z", "unstable-options", "--format", c.format},
                     .env = {{"TMPDIR", dir.path()},
                             {"VRK_SIM_FAULT", "hardware/fanout:hang"},
                             {"VRK_TEST_BOOTSTRAP", "1"},
                             {"XML_OUTPUT_FILE", xml},
                             {marker, "1"}},
                     .on_start = [&](pid_t suite) {
                       for (int i = 0; i < 3000 && runner_children(suite, "VRK_GRAPH_TEST=fanout").empty(); ++i) {
                         std::this_thread::sleep_for(10ms);
                       }
                       kill(suite, c.signo);
                     }});
    ASSERT_TRUE(WIFSIGNALED(run.status)) << what << ": status " << run.status << "\n" << run.out << run.err;
    EXPECT_EQ(WTERMSIG(run.status), c.signo) << what;
    EXPECT_EQ(processes_marked(marker + "=1"), 0) << what << ": a runner was left behind";

    // Failed with the harness's message or, if its result came first, with
    // the status of the runner the signal ended.
    const std::string name = "direct_multicast_works";
    const std::string signame = c.signo == SIGTERM ? "SIGTERM" : "SIGINT";
    const std::regex why("interrupted by " + signame + "|failed with signal: " + std::to_string(c.signo) + " \\(" +
                         signame + "\\)");
    EXPECT_TRUE(std::regex_search(run.out, why)) << what << "\n" << run.out;
    if (std::string(c.format) == "pretty") {
      // Among the names of the closing list, which with several threads also
      // holds the tests that were waiting for the card.
      EXPECT_TRUE(std::regex_search(run.out, std::regex("\nfailures:\n(    [a-z0-9_]+\n)*    " + name + "\n")))
          << what << "\n"
          << run.out;
    } else if (std::string(c.format) == "json") {
      EXPECT_THAT(run.out, HasSubstr("{ \"type\": \"test\", \"name\": \"" + name + "\", \"event\": \"failed\""))
          << what;
      EXPECT_THAT(run.out, HasSubstr("{ \"type\": \"suite\", \"event\": \"failed\"")) << what;
    } else {
      EXPECT_THAT(run.out, HasSubstr("name=\"" + name + "\"")) << what;
      EXPECT_THAT(run.out, HasSubstr("</testsuites>")) << what;
    }
    const std::string document = file_text(xml);
    ASSERT_EQ(xml_faults(document), "") << what;
    EXPECT_TRUE(std::regex_search(document, std::regex("name=\"" + name + "\"[^>]*><failure"))) << what << document;

    // Every test of the catalogue once, those the stop kept from starting as
    // not run: the document's counts are its test cases, and the report on
    // standard output counts them alike.
    const int not_run = occurrences(document, "<skipped message=\"not run: interrupted by " + signame + "\"/>");
    EXPECT_GE(not_run, 1) << what << document;
    EXPECT_EQ(occurrences(document, "<testcase "), 18) << what << document;
    EXPECT_THAT(document, HasSubstr(" tests=\"18\" skipped=\"" + std::to_string(not_run) + "\"")) << what;
    for (const vrk::harness::TestEntry& entry : vrk::e2e::catalogue()) {
      EXPECT_EQ(occurrences(document, " name=\"" + std::string(entry.name) + "\""), 1) << what << entry.name;
    }
    const std::string format(c.format);
    if (format == "pretty") {
      const std::regex summary(R"(test result: FAILED\. (\d+) passed; (\d+) failed; (\d+) ignored;)");
      std::smatch counts;
      ASSERT_TRUE(std::regex_search(run.out, counts, summary)) << what << run.out;
      EXPECT_EQ(std::stoi(counts[1]) + std::stoi(counts[2]) + std::stoi(counts[3]), 18) << what << run.out;
      EXPECT_EQ(std::stoi(counts[3]), not_run) << what << run.out;
      EXPECT_THAT(run.out,
                  HasSubstr("\nnote: " + std::to_string(not_run) + " tests not run: interrupted by " + signame + "\n"))
          << what << run.out;
    } else if (format == "json") {
      EXPECT_EQ(
          occurrences(run.out, "\"event\": \"ignored\", \"message\": \"not run: interrupted by " + signame + "\" }"),
          not_run)
          << what << run.out;
    } else {
      EXPECT_EQ(run.out, document) << what;
    }
  }
}

}  // namespace
