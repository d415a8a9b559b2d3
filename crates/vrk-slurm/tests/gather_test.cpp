// vrk-slurm gather on real reports: the suite's shards run on simulated
// cards as the sharded job runs them, their folders left as its tasks leave
// them, then broken as a dying task or node breaks them.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vrk/testing/program.h"
#include "vrk/testing/scratch_folder.h"
#include "vrk/testing/text.h"
#include "vrk/testing/xml.h"

namespace {

using ::testing::HasSubstr;
using namespace vrk::testing;
namespace fs = std::filesystem;

// Runs a real test suite in four shards, each in an environment standing for one node and card,
// and checks what the gather command makes of the folders they leave. Each test calls run_shard
// for every index before gather, then reads the merged XML document, the printed lines and the
// exit status. Expected test names come from tests_of_shard, which asks the same binary with the
// same shard count, so they follow however the suite splits its tests. The total of 18 tests is
// fixed here and must change with the suite.
constexpr int kShards = 4;

// Where one shard runs. The shard's index is not held here: run_shard takes it separately, and in
// kTasks it is the position in the array.
struct Task {
  std::string node;
  std::string card;
  std::string fault;  // VRK_SIM_FAULT, empty for none
};

// Runs shard `index` of the suite on `task`'s card and leaves its folder in
// `results` as shards.sbatch does.
void run_shard(const ScratchFolder& scratch, const std::string& results, int index, const Task& task) {
  const std::string folder = results + "/shard-" + std::to_string(index);
  // Made before the suite runs, since the suite is told to write its report into this folder.
  fs::create_directories(folder);
  fs::create_directories(scratch / ("cards-" + task.node));
  // The card folder and lock path carry the node's name, so card 0 of n1 and card 0 of n2 stay two
  // different cards on one machine. The {card} in the lock path is passed on literally. An empty
  // fault becomes a variable with no value instead of an empty string.
  EnvChanges env{{"TEST_TOTAL_SHARDS", std::to_string(kShards)},
                 {"TEST_SHARD_INDEX", std::to_string(index)},
                 {"XML_OUTPUT_FILE", folder + "/junit.xml"},
                 {"VRK_TEST_RUNNER_OUTPUT", "capture"},
                 {"VRK_CARDS", task.card},
                 {"VRK_SIM_CARDS_DIR", scratch / ("cards-" + task.node)},
                 {"VRK_DEVICE_LOCK", scratch / ("lock-" + task.node + "-{card}")},
                 {"VRK_SIM_FAULT", task.fault.empty() ? std::nullopt : std::optional<std::string>(task.fault)}};
  const Ran ran = run_program({.path = VRK_SUITE_BINARY, .args = {"--show-output"}, .env = env});
  // Written after the run because it records the suite's real exit code, which is not checked here
  // as a faulty card is meant to fail. The job numbers and both times are made up and constant, so
  // the merged document can be compared with exact text: shard 2 gets job 102 and array job 99_2.
  write_file(folder + "/task", "node=" + task.node + "\ncards=" + task.card + "\nshard=" + std::to_string(index) +
                                   "\nshards=" + std::to_string(kShards) + "\njob=" + std::to_string(100 + index) +
                                   "\narray_job=99_" + std::to_string(index) + "\nstarted=1798880534.25\nstatus=" +
                                   std::to_string(ran.exit_code()) + "\nended=1798880535.5\n");
}

// The names of the tests of shard `index`, from the suite's own listing.
std::vector<std::string> tests_of_shard(int index) {
  const Ran listed = run_program(
      {.path = VRK_SUITE_BINARY,
       .args = {"--list"},
       .env = {{"TEST_TOTAL_SHARDS", std::to_string(kShards)}, {"TEST_SHARD_INDEX", std::to_string(index)}}});
  std::vector<std::string> names;
  for (const std::string& line : lines_of(listed.out)) {
    // The six characters cut off are the ": test" ending, so "a: test" gives "a"; other lines of
    // the listing are skipped.
    if (line.ends_with(": test")) names.push_back(line.substr(0, line.size() - 6));
  }
  return names;
}

// Leaves the exit code to the caller, as the tests expect 0 when everything passed, 1 for failures
// or errors and 2 when the folders are refused.
Ran gather(const std::string& results, const std::string& output) {
  return run_program({.path = VRK_SLURM_TOOL, .args = {"gather", "-o", output, results}});
}

// Shards 0 and 1 share card number 0 on different nodes, so a result is told apart by node and
// card together. Shard 2 alone has a fault, and its condition names the card that shard uses.
const Task kTasks[kShards] = {{"n1", "0", ""}, {"n2", "0", ""}, {"n3", "2", "any/VRK_CARD=2:exit=1"}, {"n4", "3", ""}};

TEST(Gather, NamesEachTestsNodeAndCardAndEachFailuresToo) {
  ScratchFolder scratch("vrk-gather");
  const std::string results = scratch / "results";
  for (int index = 0; index < kShards; ++index) run_shard(scratch, results, index, kTasks[index]);

  const Ran ran = gather(results, results + "/hardware.xml");
  EXPECT_EQ(ran.exit_code(), 1) << ran.err;
  const std::string document = file_text(results + "/hardware.xml");
  EXPECT_EQ(xml_faults(document), "");
  EXPECT_EQ(occurrences(document, "<testcase "), 18);
  EXPECT_THAT(document, HasSubstr("<testsuites tests=\"18\" failures=\"" + std::to_string(tests_of_shard(2).size()) +
                                  "\" errors=\"0\" skipped=\"0\">"));
  // Follows from the task file's times: 1798880534.25 is 09:02:14 UTC on 2 January 2027 with the
  // fraction dropped, and 1798880535.5 - 1798880534.25 gives 1.250 seconds.
  EXPECT_THAT(document, HasSubstr("<testsuite name=\"shard 2 of 4\" id=\"2\" hostname=\"n3\" "
                                  "timestamp=\"2027-01-02T09:02:14\" time=\"1.250\""));
  EXPECT_THAT(document, HasSubstr("<property name=\"job\" value=\"102\"/><property name=\"array_job\" "
                                  "value=\"99_2\"/><property name=\"exit_status\" value=\"101\"/>"));

  std::vector<std::string> failed;
  for (int index = 0; index < kShards; ++index) {
    for (const std::string& name : tests_of_shard(index)) {
      // The closing quote is part of the search, so a test whose name begins with this one is not
      // counted as well.
      EXPECT_EQ(occurrences(document, "name=\"" + name + "\""), 1) << name;
      EXPECT_THAT(document, HasSubstr("name=\"" + name + "\" time=\"0\"><properties><property name=\"node\" value=\"" +
                                      kTasks[index].node + "\"/><property name=\"card\" value=\"" + kTasks[index].card +
                                      "\"/></properties>"));
      if (index == 2) failed.push_back("FAILED " + name + ": node n3, card 2");
    }
  }
  EXPECT_EQ(occurrences(document, "<failure message=\"node n3, card 2\" type=\"assert\"/>"),
            static_cast<int>(failed.size()));
  // The failures in the order the shard's report has them, its tests' order
  // of completion; then the count.
  std::vector<std::string> lines = lines_of(ran.out);
  // Stops the test here on empty output, as back() and pop_back() on an empty vector are
  // undefined.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "vrk-slurm gather: 18 tests from 4 shard folders: " + std::to_string(18 - failed.size()) +
                              " passed, " + std::to_string(failed.size()) + " failed, 0 errors, 0 skipped");
  lines.pop_back();
  // Both sides are sorted because the listing's order need not be the order in which the tests
  // completed.
  std::sort(lines.begin(), lines.end());
  std::sort(failed.begin(), failed.end());
  EXPECT_EQ(lines, failed);
}

TEST(Gather, MakesAShardThatLeftNoReportAnErrorOfItsOwn) {
  ScratchFolder scratch("vrk-gather");
  const std::string results = scratch / "results";
  // No shard has a fault here, so the errors come from the damage done below, and shard 2's
  // recorded status is 0.
  for (int index = 0; index < kShards; ++index) run_shard(scratch, results, index, {kTasks[index].node, "0", ""});
  // Shard 1's task never ran, shard 2's died with its suite, shard 3's report
  // was cut short; a stray folder counts a shard of another run.
  fs::remove_all(results + "/shard-1");
  // The task file stays, which is how the message can still name node n3 and the status; shard 1,
  // with no folder at all, gets a message without a node.
  fs::remove(results + "/shard-2/junit.xml");
  const std::string report = file_text(results + "/shard-3/junit.xml");
  // Half of the report lacks its closing tags, so it is no longer well-formed XML. The expected
  // message stops before the column number, which depends on the report's length.
  write_file(results + "/shard-3/junit.xml", report.substr(0, report.size() / 2));
  fs::create_directories(results + "/shard-7");
  // Agrees with the others on 4 shards, so the run is still counted, but index 7 lies beyond the
  // last valid index, 3.
  write_file(results + "/shard-7/task", "node=n9\ncards=0\nshard=7\nshards=4\n");

  const Ran ran = gather(results, results + "/hardware.xml");
  EXPECT_EQ(ran.exit_code(), 1) << ran.err;
  const std::string document = file_text(results + "/hardware.xml");
  EXPECT_EQ(xml_faults(document), "");
  EXPECT_EQ(occurrences(document, "<error message="), 3);
  EXPECT_THAT(ran.out, HasSubstr("ERROR shard 1 of 4: it left no folder: its task never started, or the folder is "
                                 "gone\n"));
  EXPECT_THAT(ran.out, HasSubstr("ERROR shard 2 of 4 on node n3: it left no junit.xml; its suite ended with status "
                                 "0\n"));
  EXPECT_THAT(ran.out, HasSubstr("ERROR shard 3 of 4 on node n4: its junit.xml cannot be read: line 1, column "));
  EXPECT_THAT(ran.out, HasSubstr("ERROR " + results + "/shard-7: its task file names a shard beyond the 4\n"));
  EXPECT_EQ(occurrences(document, "<testcase "), static_cast<int>(tests_of_shard(0).size()) + 3);
}

TEST(Gather, PassesARunThatPassedAndRefusesFoldersItCannotCount) {
  ScratchFolder scratch("vrk-gather");
  const std::string results = scratch / "results";
  for (int index = 0; index < kShards; ++index) run_shard(scratch, results, index, {kTasks[index].node, "1", ""});
  const Ran passed = gather(results, results + "/hardware.xml");
  EXPECT_EQ(passed.exit_code(), 0) << passed.err;
  EXPECT_EQ(lines_of(passed.out),
            std::vector<std::string>{"vrk-slurm gather: 18 tests from 4 shard folders: 18 passed, 0 failed, 0 "
                                     "errors, 0 skipped"});

  // Shard 0 now claims 5 shards while the other three still say 4. With no agreed total, missing
  // shards cannot be worked out, so the whole run is refused with status 2 instead of being
  // reported as errors.
  write_file(results + "/shard-0/task", "node=n1\ncards=1\nshard=0\nshards=5\n");
  const Ran disagreeing = gather(results, results + "/again.xml");
  EXPECT_EQ(disagreeing.exit_code(), 2);
  EXPECT_EQ(disagreeing.err,
            "vrk-slurm: " + results + ": " + results + "/shard-1/task counts 4 shards, another task 5\n");
  // A refused run must leave no document behind that could be taken for a result.
  EXPECT_FALSE(fs::exists(results + "/again.xml"));

  // This folder was never created; code 2 in the message is the system's "no such file or
  // directory" error.
  const Ran empty = gather(scratch / "nothing", results + "/again.xml");
  EXPECT_EQ(empty.exit_code(), 2);
  EXPECT_THAT(empty.err, HasSubstr("vrk-slurm: open " + scratch / "nothing" + ": Os { code: 2"));
}

}  // namespace
