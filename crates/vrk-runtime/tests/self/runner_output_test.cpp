// What a launch makes of a runner's output: lines cut from a stream, and the
// shell quoting of the reproduce line, checked against a real shell.
#include "vrk/runtime/runner_output.h"

#include "vrk/base/environment.h"
#include "vrk/base/utf8.h"
#include "vrk/runtime/suite_settings.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vrk/testing/program.h"

namespace vrk::e2e {
namespace {

// Feeds each list of chunks through a fresh splitter and compares what it handed over, piece by
// piece, so both the bytes and the places where they were cut are fixed.
TEST(LineSplitter, HandsOverWholeLinesAndTheLastPiece) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> handed;
  };
  // A piece may hold several lines: "one\ntwo\n" fed at once comes back as one string. When chunks
  // cut through lines, the rest is kept back: "on", "e\ntw", "o\n" gives "one\n" and then "two\n".
  // Empty chunks, or no chunks, hand over nothing.
  const Case cases[] = {
      {{"one\n"}, {"one\n"}},
      {{"one\ntwo\n"}, {"one\ntwo\n"}},
      {{"on", "e\ntw", "o\n"}, {"one\n", "two\n"}},
      {{"one\ntw", "o"}, {"one\n", "two"}},
      {{"no newline at all"}, {"no newline at all"}},
      {{"", "\n", ""}, {"\n"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> handed;
    // The callback copies the bytes into a string of its own, so the record does not depend on how
    // long the view stays valid.
    LineSplitter lines([&](std::string_view bytes) { handed.emplace_back(bytes); });
    for (const std::string& chunk : c.chunks) lines.feed(chunk);
    // Only finish() can tell that no newline will follow, so it is what releases an unfinished
    // line such as the "two" of {"one\ntw", "o"}.
    lines.finish();
    EXPECT_EQ(handed, c.handed);
  }
}

// What a POSIX shell makes of `word`.
std::string through_shell(const std::string& word) {
  // The word goes into the script as it is, so the shell parses it just as it would on a pasted
  // reproduce line. The '%s' format adds no newline and expands no backslashes, so the output is
  // the word itself.
  return vrk::testing::run_program({.path = "/bin/sh", .args = {"-c", "printf '%s' " + word}}).out;
}

TEST(ShellQuote, EveryWordComesBackFromTheShellAsItWas) {
  // Words that the shell would leave alone stay bare. An empty text needs '' or it would vanish as
  // a word. A single quote cannot stand inside single quotes, so it's closes the quotes, adds an
  // escaped quote and opens them again.
  const std::pair<std::string, std::string> cases[] = {
      {"1471,274", "1471,274"},
      {"0x60000", "0x60000"},
      {"/tmp/vrk-stack-gemm-profile-77.capnp", "/tmp/vrk-stack-gemm-profile-77.capnp"},
      {"", "''"},
      {"two words", "'two words'"},
      {"it's", "'it'\\''s'"},
      {"$HOME", "'$HOME'"},
      {"~/x", "'~/x'"},
      {"a;b|c&d", "'a;b|c&d'"},
      {"*", "'*'"},
      {"back\\slash \"quotes\" `cmd`", "'back\\slash \"quotes\" `cmd`'"},
      {"new\nline", "'new\nline'"},
  };
  for (const auto& [text, quoted] : cases) {
    // The first check fixes the exact spelling, the second that a shell undoes it; a quoting that
    // is wrong but stable would pass the first alone.
    EXPECT_EQ(shell_quote(text), quoted);
    EXPECT_EQ(through_shell(shell_quote(text)), text) << quoted;
  }
}

// Bytes that are not UTF-8 come back from bash as they were, though the
// word itself is ASCII and survives every report.
TEST(ShellQuote, BytesThatAreNotUtf8AreEscapedForBash) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xff", "$'\\xff'"},
      {"/tmp/a\xff\xfe/vrk-host-e2e", "/tmp/a$'\\xff\\xfe'/vrk-host-e2e"},
      {"it's \x80", "'it'\\''s '$'\\x80'"},
      {"\xc3\xa9t\xe9", "'\xc3\xa9t'$'\\xe9'"},  // a valid é, then a lone Latin-1 é
      {"\xe2\x82 x", "$'\\xe2\\x82'' x'"},       // a sequence cut short
      {"\xed\xa0\x80", "$'\\xed\\xa0\\x80'"},    // a surrogate
      {"\xf0\x9f\x98\x80\xff", "'\xf0\x9f\x98\x80'$'\\xff'"},
  };
  for (const auto& [text, quoted] : cases) {
    EXPECT_EQ(shell_quote(text), quoted);
    EXPECT_TRUE(base::is_utf8(shell_quote(text))) << quoted;
    const std::string back =
        vrk::testing::run_program({.path = "/bin/bash", .args = {"-c", "printf '%s' " + shell_quote(text)}}).out;
    EXPECT_EQ(back, text) << quoted;
  }
}

TEST(ReproduceLine, NamesTheAddedVariablesAndTheRunner) {
  const EnvPair pairs[] = {{"VRK_HOST_TEST_TILES", "1471,274"}, {"VRK_PROFILE_OUTPUT", "/tmp/a b/p.capnp"}};
  // Only the value is quoted, not the name and its equals sign, so the shell still reads the word
  // as an assignment. Pairs keep their order, and the line ends in a newline.
  EXPECT_EQ(reproduce_line({}, pairs, "/work/target/debug/vrk-host-e2e"),
            "reproduce: VRK_HOST_TEST_TILES=1471,274 VRK_PROFILE_OUTPUT='/tmp/a b/p.capnp' "
            "/work/target/debug/vrk-host-e2e\n");
  EXPECT_EQ(reproduce_line({}, {}, "/x y/vrk-host-e2e"), "reproduce: '/x y/vrk-host-e2e'\n");
}

// What the runner inherited that may steer it comes first, unless a pair of
// the launch replaces it.
TEST(ReproduceLine, NamesTheInheritedVariablesThatStayTheRunners) {
  const std::pair<std::string, std::string> inherited[] = {{"VRK_HOST_TEST_BYTES", "8"},
                                                           {"VRK_SIM_FAULT", "host:exit=3;any:delay=5"}};
  // VRK_HOST_TEST_BYTES is in both lists: the inherited 8 is dropped and 64 appears once, at the
  // place of the pair, after VRK_CARD=2.
  const EnvPair pairs[] = {{"VRK_CARD", "2"}, {"VRK_HOST_TEST_BYTES", "64"}};
  EXPECT_EQ(reproduce_line(inherited, pairs, "/r/vrk-host-e2e"),
            "reproduce: VRK_SIM_FAULT='host:exit=3;any:delay=5' VRK_CARD=2 VRK_HOST_TEST_BYTES=64 /r/vrk-host-e2e\n");
}

// Of the suite's VRK_ variables, the harness's settings and the suite's own
// stay out of what a runner is said to depend on.
TEST(ReproduceLine, TheSuiteKeepsOnlyTheVariablesThatMayReachARunner) {
  const auto settings = read_suite_settings(base::Environment::of({{"VRK_SIM_FAULT", "any:exit=1"},
                                                                   {"VRK_GRAPH_TEST", "fanout"},
                                                                   {"VRK_TEST_THREADS", "4"},
                                                                   {"VRK_BACKTRACE", "1"},
                                                                   {"VRK_TEST_RUNNER_OUTPUT", "capture"},
                                                                   {"VRK_RUNNER_TIMEOUT", "9"},
                                                                   {"VRK_CARDS", "0,1"},
                                                                   {"VRK_DEVICE_LOCK", "/l/{card}"},
                                                                   {"VRK_RUNNER_DIR", "/"},
                                                                   {"VRK_CARDS_SPEC", "/b/cards.json"},
                                                                   {"CTEST_RESOURCE_GROUP_COUNT", "1"},
                                                                   {"CTEST_RESOURCE_GROUP_0_CARDS", "id:1,slots:1"},
                                                                   {"PATH", "/bin"},
                                                                   {"XML_OUTPUT_FILE", "/r.xml"}}));
  // Fatal, because the settings are dereferenced right after.
  ASSERT_TRUE(settings) << settings.error();
  // The vector comparison counts order too: VRK_GRAPH_TEST comes first although the environment
  // above names VRK_SIM_FAULT first. PATH, XML_OUTPUT_FILE and the CTEST_ names drop out as well.
  EXPECT_EQ(settings->runner_variables, (std::vector<std::pair<std::string, std::string>>{
                                            {"VRK_GRAPH_TEST", "fanout"}, {"VRK_SIM_FAULT", "any:exit=1"}}));
}

}  // namespace
}  // namespace vrk::e2e
