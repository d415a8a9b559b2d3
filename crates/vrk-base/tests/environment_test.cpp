// The environment snapshot: lookups, derived copies and the entries a child
// receives.
#include "vrk/base/environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

namespace vrk::base {
namespace {

TEST(Environment, LooksUpSetEmptyAndUnsetVariables) {
  // TERM is given twice on purpose: the later entry wins.
  const Environment env = Environment::of({{"TERM", "xterm"}, {"EMPTY", ""}, {"TERM", "later"}});
  EXPECT_EQ(env.get("TERM"), std::optional<std::string_view>("later"));
  EXPECT_EQ(env.get("EMPTY"), std::optional<std::string_view>(""));
  EXPECT_EQ(env.get("UNSET"), std::nullopt);
  // A name must match whole; a prefix of a stored name finds nothing.
  EXPECT_EQ(env.get("TER"), std::nullopt);
  EXPECT_EQ(env.get_string("TERM"), std::optional<std::string>("later"));
  EXPECT_EQ(Environment().get("TERM"), std::nullopt);
  const Environment mapped = Environment::of(std::map<std::string, std::string>{{"A", "1"}});
  EXPECT_EQ(mapped.get("A"), std::optional<std::string_view>("1"));
}

TEST(Environment, DerivedCopiesLeaveTheOriginalAlone) {
  const Environment env = Environment::of({{"VRK_A", "1"}, {"VRK_B", "2"}, {"HOME", "/h"}});
  // Each call returns a new environment, which is what lets them be chained; passing nullopt as
  // the value removes the name.
  const Environment changed = env.with("VRK_A", "x").with("HOME", std::nullopt).with("NEW", "n");
  // Entries come out sorted by name, so NEW is first although it was added last.
  EXPECT_EQ(changed.entries(), (std::vector<std::string>{"NEW=n", "VRK_A=x", "VRK_B=2"}));
  EXPECT_EQ(env.entries(), (std::vector<std::string>{"HOME=/h", "VRK_A=1", "VRK_B=2"}));
  EXPECT_EQ(env.without_prefix("VRK_").entries(), std::vector<std::string>{"HOME=/h"});
  // Removing a name that is not there is no error and leaves all three entries.
  EXPECT_EQ(env.with("ABSENT", std::nullopt).size(), 3u);
}

// The names sorted next to the prefix's run, before and after it, stay out.
TEST(Environment, WithPrefixIsTheRunOfNamesThatStartWithIt) {
  const Environment env =
      Environment::of({{"VRK", "0"}, {"VRK_B", "2"}, {"VRKX", "x"}, {"VRK_A", "1"}, {"VRJ_Z", "z"}});
  using Views = std::vector<std::pair<std::string_view, std::string_view>>;
  EXPECT_EQ(env.with_prefix("VRK_"), (Views{{"VRK_A", "1"}, {"VRK_B", "2"}}));
  // The order is by byte value: "X" (0x58) comes before "_" (0x5F), so VRKX precedes VRK_A. VRJ_Z
  // sorts before the run and stays out.
  EXPECT_EQ(env.with_prefix("VRK"), (Views{{"VRK", "0"}, {"VRKX", "x"}, {"VRK_A", "1"}, {"VRK_B", "2"}}));
  EXPECT_EQ(env.with_prefix("TERM"), Views{});
  // Every name starts with the empty prefix, so the run is the whole environment.
  EXPECT_EQ(env.with_prefix("").size(), 5u);
}

// Each call to of_process reads the environment as it is at that moment, and the result no longer
// follows it. The variable is unset before the lookups, so the two values can come only from the
// snapshots, while a fresh call finds nothing.
TEST(Environment, ProcessSnapshotIsTakenOnce) {
  ASSERT_EQ(setenv("VRK_BASE_SNAPSHOT_PROBE", "a=b", 1), 0);
  const Environment before = Environment::of_process();
  ASSERT_EQ(setenv("VRK_BASE_SNAPSHOT_PROBE", "changed", 1), 0);
  const Environment after = Environment::of_process();
  unsetenv("VRK_BASE_SNAPSHOT_PROBE");
  // The value keeps everything after the first "=".
  EXPECT_EQ(before.get("VRK_BASE_SNAPSHOT_PROBE"), std::optional<std::string_view>("a=b"));
  EXPECT_EQ(after.get("VRK_BASE_SNAPSHOT_PROBE"), std::optional<std::string_view>("changed"));
  EXPECT_EQ(Environment::of_process().get("VRK_BASE_SNAPSHOT_PROBE"), std::nullopt);
}

}  // namespace
}  // namespace vrk::base
