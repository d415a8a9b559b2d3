// What a test engine sees of the fixture run as a program: shards that split
// the selection between runs, the JUnit report file beside any console
// format, and the marker files it asks for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "program_support.h"
#include "report_support.h"
#include "vrk/testing/scratch_folder.h"
#include "vrk/testing/text.h"
#include "vrk/testing/xml.h"

namespace vrk::harness {
namespace {

using program_test::EnvChanges;
using program_test::Ran;
using program_test::run;
using report_test::json_lines;
using report_test::kMixedRun;
using report_test::member_text;
using report_test::one_thread;
using vrk::testing::file_text;
using vrk::testing::ScratchFolder;

namespace fs = std::filesystem;

const EnvChanges kBootstrap = {{"VRK_TEST_BOOTSTRAP", "1"}};

EnvChanges with(EnvChanges changes, const EnvChanges& more) {
  for (const auto& [name, value] : more) changes[name] = value;
  return changes;
}

std::vector<std::string> with_args(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The names a listing in the pretty format gives.
std::vector<std::string> listed_names(const std::string& listing) {
  std::vector<std::string> names;
  for (const std::string& line : vrk::testing::lines_of(listing)) {
    const auto colon = line.find(": ");
    if (colon != std::string::npos) names.emplace_back(line.substr(0, colon));
  }
  return names;
}

// A selection of the fixture that keeps passing, failing, ignored tests and
// a benchmark, without the slow ones.
const std::vector<std::string> kSelection = {"--skip", "card_user", "--skip", "sleeps"};

// Four shards, each run as an engine runs it (its own index, the same total
// and a status file), with and without shuffling: every selected test runs
// in exactly one shard, each shard's counts add up, its listing names what
// it ran, and its status file exists.
TEST(Shards, FourShardsRunEverySelectedTestExactlyOnce) {
  const std::size_t catalogue_size = listed_names(run(HARNESS_FIXTURE, {"--list"}).out).size();
  const std::vector<std::string> selected = listed_names(run(HARNESS_FIXTURE, with_args({"--list"}, kSelection)).out);
  ASSERT_GT(selected.size(), 8u);
  ASSERT_LT(selected.size(), catalogue_size);

  for (const bool shuffled : {false, true}) {
    ScratchFolder dir;
    std::map<std::string, int> runs;
    for (int index = 0; index < 4; ++index) {
      const std::string status = dir / ("status_" + std::to_string(index));
      const EnvChanges engine = with(kBootstrap, {{"TEST_TOTAL_SHARDS", "4"},
                                                  {"TEST_SHARD_INDEX", std::to_string(index)},
                                                  {"TEST_SHARD_STATUS_FILE", status}});
      std::vector<std::string> args = with_args({"-Z", "unstable-options", "--format", "json"}, kSelection);
      if (shuffled) args.push_back("--shuffle");
      const Ran ran = run(HARNESS_FIXTURE, args, engine);
      EXPECT_TRUE(ran.exit_code() == 0 || ran.exit_code() == 101) << ran.err;
      EXPECT_TRUE(fs::exists(status)) << "shard " << index;

      const auto lines = json_lines(ran.out);
      ASSERT_GE(lines.size(), 2u);
      std::vector<std::string> started;
      for (const auto& line : lines) {
        if (member_text(line, "type") == "test" && member_text(line, "event") == "started") {
          started.push_back(*member_text(line, "name"));
        }
      }
      EXPECT_EQ(member_text(lines.front(), "test_count"), std::to_string(started.size()));
      EXPECT_EQ(member_text(lines.front(), "shuffle_seed").has_value(), shuffled);
      const auto& finish = lines.back();
      std::size_t reported = 0;
      for (const char* counter : {"passed", "failed", "ignored", "measured"}) {
        reported += std::stoul(*member_text(finish, counter));
      }
      EXPECT_EQ(reported, started.size()) << "shard " << index;
      EXPECT_EQ(member_text(finish, "filtered_out"), std::to_string(catalogue_size - started.size()));

      const Ran listing = run(HARNESS_FIXTURE, with_args({"--list"}, kSelection), engine);
      std::vector<std::string> listed = listed_names(listing.out);
      if (shuffled) {
        std::sort(listed.begin(), listed.end());
        std::sort(started.begin(), started.end());
      }
      EXPECT_EQ(listed, started) << "shard " << index;
      for (const std::string& name : started) ++runs[name];
    }
    std::vector<std::string> ran_once;
    for (const auto& [name, count] : runs) {
      EXPECT_EQ(count, 1) << name;
      ran_once.push_back(name);
    }
    std::vector<std::string> expected = selected;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ran_once, expected) << (shuffled ? "shuffled" : "in order");
  }
}

// Each unusable shard setting stops the harness as any unusable setting
// does, naming the variable at fault (the exact texts are the settings
// reader's), before anything is listed, run or created.
TEST(Shards, UnusableSettingsStopBeforeAnythingRuns) {
  const struct {
    EnvChanges env;
    const char* named;
  } cases[] = {
      {{{"TEST_TOTAL_SHARDS", "4"}}, "TEST_TOTAL_SHARDS is `4`"},
      {{{"TEST_SHARD_INDEX", "1"}}, "TEST_SHARD_INDEX is `1`"},
      {{{"TEST_TOTAL_SHARDS", "x"}, {"TEST_SHARD_INDEX", "1"}}, "TEST_TOTAL_SHARDS is `x`"},
      {{{"TEST_TOTAL_SHARDS", "0"}, {"TEST_SHARD_INDEX", "0"}}, "TEST_TOTAL_SHARDS is `0`"},
      {{{"TEST_TOTAL_SHARDS", "4"}, {"TEST_SHARD_INDEX", "one"}}, "TEST_SHARD_INDEX is `one`"},
      {{{"TEST_TOTAL_SHARDS", "4"}, {"TEST_SHARD_INDEX", "4"}}, "TEST_SHARD_INDEX is `4`"},
  };
  for (const auto& c : cases) {
    for (const bool listing : {false, true}) {
      ScratchFolder dir;
      const EnvChanges env = with(c.env, {{"TEST_SHARD_STATUS_FILE", dir / "status"},
                                          {"TEST_PREMATURE_EXIT_FILE", dir / "premature"},
                                          {"XML_OUTPUT_FILE", dir / "report.xml"}});
      const Ran ran =
          run(HARNESS_FIXTURE,
              listing ? std::vector<std::string>{"--list", "passes"} : std::vector<std::string>{"passes"}, env);
      EXPECT_EQ(ran.exit_code(), 101) << c.named;
      EXPECT_EQ(ran.out, "") << c.named;
      const std::string err = program_test::normalised(ran.err);
      EXPECT_TRUE(err.starts_with("\nthread 'main' (TID) panicked at crates/vrk-harness/src/entry.cpp:")) << err;
      EXPECT_NE(err.find(":\n" + std::string(c.named) + ", "), std::string::npos) << err;
      EXPECT_TRUE(dir.names().empty()) << c.named;
    }
  }
}

// With the pretty console, the report file holds what --format junit prints
// for the run and the console is what it is without the file; with the
// junit console, the file is the console's document byte for byte.
TEST(XmlOutputFile, HoldsTheJunitDocumentOfTheRunBesideAnyConsole) {
  ScratchFolder dir;
  const std::string path = dir / "report.xml";
  const Ran plain = run(HARNESS_FIXTURE, one_thread(kMixedRun));
  const Ran pretty = run(HARNESS_FIXTURE, one_thread(kMixedRun), {{"XML_OUTPUT_FILE", path}});
  EXPECT_EQ(pretty.exit_code(), 101);
  EXPECT_EQ(program_test::normalised(pretty.out), program_test::normalised(plain.out));
  EXPECT_EQ(pretty.err, plain.err);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"report.xml"});
  const std::string document = file_text(path);
  EXPECT_EQ(vrk::testing::xml_faults(document), "") << document;

  const std::vector<std::string> junit_args =
      with_args({"-Z", "unstable-options", "--format", "junit"}, one_thread(kMixedRun));
  const Ran junit = run(HARNESS_FIXTURE, junit_args, kBootstrap);
  EXPECT_EQ(report_test::normalised(document), report_test::normalised(junit.out));

  const Ran both = run(HARNESS_FIXTURE, junit_args, with(kBootstrap, {{"XML_OUTPUT_FILE", path}}));
  EXPECT_EQ(file_text(path), both.out);
  EXPECT_EQ(std::count(both.out.begin(), both.out.end(), '\n'), 1);
}

// A report file that cannot be written costs one line on standard error and
// the exit status, not the console report, even when every test passed.
TEST(XmlOutputFile, UnwritablePathIsOneErrorLineAndStatus101) {
  ScratchFolder dir;
  const std::string path = dir / "missing/report.xml";
  const std::vector<std::string> args = {"--test-threads", "1", "--exact", "passes", "passes_printing"};
  const Ran plain = run(HARNESS_FIXTURE, args);
  ASSERT_EQ(plain.exit_code(), 0);
  const Ran ran = run(HARNESS_FIXTURE, args, {{"XML_OUTPUT_FILE", path}});
  EXPECT_EQ(ran.exit_code(), 101);
  EXPECT_EQ(program_test::normalised(ran.out), program_test::normalised(plain.out));
  EXPECT_EQ(ran.err, "error: cannot write XML_OUTPUT_FILE `" + path + "`: No such file or directory (os error 2)\n");
}

// The premature-exit file is gone after a run that ended, passed or failed;
// the status file is kept with its content and gets a new time. Either file
// that cannot be created stops the harness before anything runs.
TEST(MarkerFiles, PrematureExitFileGoesAndStatusFileIsTouched) {
  ScratchFolder dir;
  const std::string premature = dir / "premature";
  const std::string status = dir / "status";
  for (const char* test : {"passes", "fails_plainly"}) {
    {
      std::ofstream(status) << "kept";
      const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, status.c_str(), old_times, 0), 0);
    }
    const Ran ran = run(HARNESS_FIXTURE, {"--exact", test},
                        {{"TEST_PREMATURE_EXIT_FILE", premature}, {"TEST_SHARD_STATUS_FILE", status}});
    EXPECT_TRUE(ran.exit_code() == 0 || ran.exit_code() == 101) << test;
    EXPECT_FALSE(fs::exists(premature)) << test;
    EXPECT_EQ(file_text(status), "kept");
    struct stat info {};
    ASSERT_EQ(::stat(status.c_str(), &info), 0);
    EXPECT_GT(info.st_mtim.tv_sec, 1000000000) << test;
  }

  for (const char* variable : {"TEST_PREMATURE_EXIT_FILE", "TEST_SHARD_STATUS_FILE"}) {
    const std::string path = dir / "missing/file";
    const Ran ran = run(HARNESS_FIXTURE, {"passes"}, {{variable, path}});
    EXPECT_EQ(ran.exit_code(), 101);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "error: cannot create " + std::string(variable) + " `" + path +
                           "`: No such file or directory (os error 2)\n");
  }
}

}  // namespace
}  // namespace vrk::harness
