// The suite's catalogue run by the harness as a real program whose bodies
// pass at once (hardware_e2e_mirror): selection, filtering, shuffling,
// benchmarks mode and the machine-readable listing on the real eighteen
// names and positions, without a card or a runner.
#include <cstddef>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "suite_support.h"
#include "vrk/testing/json.h"
#include "vrk/testing/program.h"
#include "vrk/testing/text.h"

namespace {

using namespace vrk::testing;
using vrk::e2e::testing::without_vrk_variables;

// Runs the mirror with `args` and `env`; no other VRK_ variable reaches it,
// so the caller's settings cannot change a run.
Ran run(const std::vector<std::string>& args, const EnvChanges& env = {}) {
  return run_program({.path = VRK_MIRROR_BINARY, .args = args, .env = without_vrk_variables(env)});
}

// Run times vary from run to run.
std::string normalised(const std::string& text) {
  // "finished in 0.03s" becomes "finished in T". Exactly two decimals are matched, so a time
  // printed in another form stays as it is and fails the comparisons with fixed text.
  return std::regex_replace(text, std::regex("finished in [0-9]+\\.[0-9]{2}s"), "finished in T");
}

TEST(SuiteMirror, RunsAllEighteenOnFourThreads) {
  const Ran ran = run({}, {{"VRK_TEST_THREADS", "4"}});
  EXPECT_EQ(ran.exit_code(), 0);
  // With four threads the order of the result lines is not fixed, so they are counted here instead
  // of being compared as one text.
  EXPECT_EQ(occurrences(ran.out, " ... ok\n"), 18);
  EXPECT_TRUE(ran.out.starts_with("\nrunning 18 tests\n"));
  EXPECT_NE(normalised(ran.out).find(
                "\ntest result: ok. 18 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in T\n\n"),
            std::string::npos);
  EXPECT_EQ(ran.err, "");
}

TEST(SuiteMirror, FilterSelectsByNameInCatalogueOrder) {
  // A filter matches any part of a name: "d2h" selects 8 of the 18 and leaves 10 filtered out. One
  // thread keeps the lines in catalogue order, which the comparison of the whole output needs.
  const Ran ran = run({"d2h", "--test-threads", "1"});
  EXPECT_EQ(ran.exit_code(), 0);
  EXPECT_EQ(normalised(ran.out),
            "\nrunning 8 tests\n"
            "test h2d_compute_d2d_compute_d2h_works ... ok\n"
            "test high_address_large_h2d_and_d2h_work ... ok\n"
            "test initialized_d2d_relay_and_d2h_work ... ok\n"
            "test initialized_local_tile_d2h_works ... ok\n"
            "test initialized_remote_tile_d2h_works ... ok\n"
            "test large_h2d_timed_relay_and_d2h_composition_works ... ok\n"
            "test local_h2d_and_d2h_round_trip_works ... ok\n"
            "test remote_tile_h2d_and_d2h_work ... ok\n"
            "\ntest result: ok. 8 passed; 0 failed; 0 ignored; 0 measured; 10 filtered out; finished in T\n\n");

  // With --exact the filter must equal the whole name. No test is called just "d2h", so all 18 are
  // filtered out, and a run of no tests still exits with 0.
  const Ran exact = run({"d2h", "--exact"});
  EXPECT_EQ(exact.exit_code(), 0);
  EXPECT_EQ(normalised(exact.out),
            "\nrunning 0 tests\n"
            "\ntest result: ok. 0 passed; 0 failed; 0 ignored; 0 measured; 18 filtered out; finished in T\n\n");
}

TEST(SuiteMirror, BenchmarksModeIgnoresEveryTest) {
  const Ran ran = run({"--bench"});
  EXPECT_EQ(ran.exit_code(), 0);
  // Ignored tests do not fail the run: all 18 are listed, none is counted as passed, and the exit
  // status stays 0.
  EXPECT_EQ(occurrences(ran.out, " ... ignored\n"), 18);
  EXPECT_NE(ran.out.find("0 passed; 0 failed; 18 ignored;"), std::string::npos);
}

TEST(SuiteMirror, SameSeedSameOrderShownInTheStartLine) {
  const std::vector<std::string> args = {"-Z", "unstable-options", "--shuffle-seed", "42", "--test-threads", "1"};
  const EnvChanges bootstrap = {{"VRK_TEST_BOOTSTRAP", "1"}};
  const Ran first = run(args, bootstrap);
  const Ran second = run(args, bootstrap);
  EXPECT_EQ(first.exit_code(), 0) << first.err;
  EXPECT_TRUE(first.out.starts_with("\nrunning 18 tests (shuffle seed: 42)\n"));
  // On one thread the order of the lines is the order of the run, so equal outputs mean that the
  // seed alone fixes the order. Only the run time has to be masked.
  EXPECT_EQ(normalised(first.out), normalised(second.out));
  const Ran unshuffled = run({"--test-threads", "1"});
  EXPECT_NE(normalised(first.out).substr(40), normalised(unshuffled.out).substr(20));
}

TEST(SuiteMirror, CatalogueListsAsJsonLines) {
  const Ran run_list = run({"--list", "-Z", "unstable-options", "--format", "json"}, {{"VRK_TEST_BOOTSTRAP", "1"}});
  EXPECT_EQ(run_list.exit_code(), 0);
  const std::vector<Json> lines = json_lines(run_list.out);
  // One opening line, 18 tests and one line of totals. The assertion also keeps lines.back() below
  // from reading an empty list.
  ASSERT_EQ(lines.size(), 20u);
  // Skips the first and the last line, so i runs from 1 to 18. Writing i + 1 < size() avoids
  // subtracting from an unsigned size, which would wrap on an empty list.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(member_text(lines[i], "event"), "discovered");
    EXPECT_EQ(member_text(lines[i], "ignore"), "false");
    EXPECT_EQ(member_text(lines[i], "ignore_message"), "");
  }
  EXPECT_EQ(member_text(lines.back(), "tests"), "18");
  EXPECT_EQ(member_text(lines.back(), "total"), "18");
  EXPECT_EQ(member_text(lines.back(), "ignored"), "0");
  // The members above give a readable failure; this comparison pins the whole listing byte for
  // byte, names and positions included.
  EXPECT_EQ(run_list.out,
            file_text(std::string(VRK_SOURCE_ROOT) + "/crates/vrk-runtime/tests/self/golden/listing.json"));
}

}  // namespace
