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

#include "suite_process.h"

namespace {

using namespace vrk::e2e::testing;

// Runs the mirror with `args` and `env`; no other VRK_ variable reaches it,
// so the caller's settings cannot change a run.
SuiteRun run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  return run_suite_binary(VRK_MIRROR_BINARY, args, SuiteOptions{without_vrk_variables(env), nullptr, std::nullopt});
}

// Run times vary from run to run.
std::string normalised(const std::string& text) {
  return std::regex_replace(text, std::regex("finished in [0-9]+\\.[0-9]{2}s"), "finished in T");
}

int count(const std::string& text, const std::string& piece) {
  int n = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

TEST(SuiteMirror, RunsAllEighteenOnFourThreads) {
  const SuiteRun ran = run({}, {{"VRK_TEST_THREADS", "4"}});
  EXPECT_EQ(ran.exit_code(), 0);
  EXPECT_EQ(count(ran.out, " ... ok\n"), 18);
  EXPECT_TRUE(ran.out.starts_with("\nrunning 18 tests\n"));
  EXPECT_NE(normalised(ran.out).find(
                "\ntest result: ok. 18 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in T\n\n"),
            std::string::npos);
  EXPECT_EQ(ran.err, "");
}

TEST(SuiteMirror, FilterSelectsByNameInCatalogueOrder) {
  const SuiteRun ran = run({"d2h", "--test-threads", "1"});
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

  const SuiteRun exact = run({"d2h", "--exact"});
  EXPECT_EQ(exact.exit_code(), 0);
  EXPECT_EQ(normalised(exact.out),
            "\nrunning 0 tests\n"
            "\ntest result: ok. 0 passed; 0 failed; 0 ignored; 0 measured; 18 filtered out; finished in T\n\n");
}

TEST(SuiteMirror, BenchmarksModeIgnoresEveryTest) {
  const SuiteRun ran = run({"--bench"});
  EXPECT_EQ(ran.exit_code(), 0);
  EXPECT_EQ(count(ran.out, " ... ignored\n"), 18);
  EXPECT_NE(ran.out.find("0 passed; 0 failed; 18 ignored;"), std::string::npos);
}

TEST(SuiteMirror, SameSeedSameOrderShownInTheStartLine) {
  const std::vector<std::string> args = {"-Z", "unstable-options", "--shuffle-seed", "42", "--test-threads", "1"};
  const std::map<std::string, std::string> bootstrap = {{"VRK_TEST_BOOTSTRAP", "1"}};
  const SuiteRun first = run(args, bootstrap);
  const SuiteRun second = run(args, bootstrap);
  EXPECT_EQ(first.exit_code(), 0) << first.err;
  EXPECT_TRUE(first.out.starts_with("\nrunning 18 tests (shuffle seed: 42)\n"));
  EXPECT_EQ(normalised(first.out), normalised(second.out));
  const SuiteRun unshuffled = run({"--test-threads", "1"});
  EXPECT_NE(normalised(first.out).substr(40), normalised(unshuffled.out).substr(20));
}

// The value of member `key` of a one-line JSON object as the listing writes
// it: a string without its quotes, anything else as written; nullopt when
// the line has no such member.
std::optional<std::string> member(const std::string& line, const std::string& key) {
  const std::regex pattern("[{,] \"" + key + "\": (\"((?:[^\"\\\\]|\\\\.)*)\"|[^,} ]+)");
  std::smatch match;
  if (!std::regex_search(line, match, pattern)) return std::nullopt;
  return match[2].matched ? match[2].str() : match[1].str();
}

TEST(SuiteMirror, CatalogueListsAsJsonLines) {
  const SuiteRun run_list =
      run({"--list", "-Z", "unstable-options", "--format", "json"}, {{"VRK_TEST_BOOTSTRAP", "1"}});
  EXPECT_EQ(run_list.exit_code(), 0);
  const std::vector<std::string> lines = lines_of(run_list.out);
  ASSERT_EQ(lines.size(), 20u);
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(member(lines[i], "event"), "discovered");
    EXPECT_EQ(member(lines[i], "ignore"), "false");
    EXPECT_EQ(member(lines[i], "ignore_message"), "");
  }
  EXPECT_EQ(member(lines.back(), "tests"), "18");
  EXPECT_EQ(member(lines.back(), "total"), "18");
  EXPECT_EQ(member(lines.back(), "ignored"), "0");
  EXPECT_EQ(run_list.out,
            file_text(std::string(VRK_SOURCE_ROOT) + "/crates/vrk-runtime/tests/self/golden/listing.json"));
}

}  // namespace
