/*
 * Checks which tests a run selects and in what order a seed puts them, without running a body. The
 * selection tests pass one shared constant catalogue and varying settings to select_tests, then
 * compare the names or ignore flags that come back. The shuffle tests rebuild the hashed bytes by
 * hand and feed them to siphash13, which ties the order to the seed and the names' digest. Vectors
 * are compared whole, so a wrong order fails as a wrong member does.
 */
#include "selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "siphash.h"

namespace vrk::harness {
namespace {

void body() {}

TestEntry make(std::string_view name, bool ignore = false, ExpectedFailure expected = {}) {
  TestEntry entry;
  entry.name = name;
  entry.ignore = ignore;
  entry.expected_failure = expected;
  entry.run = run_body<body>;
  return entry;
}

// The names overlap on purpose: `local_d2h_works` is also the start of `local_d2h_works_twice`, so
// a case can tell a substring match from an exact one. Cases list their expected names in this
// order, so renaming, moving or adding an entry changes many of them.
const std::vector<TestEntry> kCatalogue = {
    make("h2d_works"),
    make("local_d2h_works"),
    make("local_d2h_works_twice", true),
    make("remote_d2h_works", false, ExpectedFailure::any()),
    make("zz_ignored", true),
};

// Copies each name into a string of its own, so the result stays usable after a temporary
// selection is gone.
std::vector<std::string> names(const std::vector<TestEntry>& tests) {
  std::vector<std::string> out;
  out.reserve(tests.size());
  for (const TestEntry& test : tests) out.emplace_back(test.name);
  return out;
}

TEST(Selection, AppliesFiltersSkipsExclusionAndIgnoredMode) {
  const std::vector<std::string> all = {"h2d_works", "local_d2h_works", "local_d2h_works_twice", "remote_d2h_works",
                                        "zz_ignored"};
  const struct {
    const char* what;
    void (*setup)(Settings&);
    std::vector<std::string> expected;
  } cases[] = {
      {"no filter keeps all", [](Settings&) {}, all},
      {"substring filter",
       [](Settings& s) { s.filters = {"d2h"}; },
       {"local_d2h_works", "local_d2h_works_twice", "remote_d2h_works"}},
      {"any filter matches",
       [](Settings& s) {
         s.filters = {"h2d", "remote"};
       },
       {"h2d_works", "remote_d2h_works"}},
      {"exact filter", [](Settings& s) { s.filters = {"d2h"}, s.filter_exact = true; }, {}},
      {"exact full name",
       [](Settings& s) { s.filters = {"local_d2h_works"}, s.filter_exact = true; },
       {"local_d2h_works"}},
      {"empty filter matches all", [](Settings& s) { s.filters = {""}; }, all},
      {"skip substring",
       [](Settings& s) { s.skip = {"local_d2h_works"}; },
       {"h2d_works", "remote_d2h_works", "zz_ignored"}},
      {"skip exact",
       [](Settings& s) { s.skip = {"local_d2h_works"}, s.filter_exact = true; },
       {"h2d_works", "local_d2h_works_twice", "remote_d2h_works", "zz_ignored"}},
      {"exclude expected failures",
       [](Settings& s) { s.exclude_should_panic = true; },
       {"h2d_works", "local_d2h_works", "local_d2h_works_twice", "zz_ignored"}},
      {"ignored only", [](Settings& s) { s.run_ignored = RunIgnored::Only; }, {"local_d2h_works_twice", "zz_ignored"}},
      {"filter then ignored only",
       [](Settings& s) { s.filters = {"zz"}, s.run_ignored = RunIgnored::Only; },
       {"zz_ignored"}},
  };
  // Settings start afresh for each case, so nothing one setup changes reaches the next.
  for (const auto& c : cases) {
    Settings settings;
    c.setup(settings);
    EXPECT_EQ(names(select_tests(settings, kCatalogue)), c.expected) << c.what;
  }
}

TEST(Selection, IgnoredModesClearTheIgnoreFlag) {
  const auto flags = [](const std::vector<TestEntry>& tests) {
    std::vector<bool> out;
    out.reserve(tests.size());
    for (const TestEntry& test : tests) out.push_back(test.ignore);
    return out;
  };
  // By default an ignored test stays selected with its flag set; both other modes clear the flag,
  // and Only also drops the three tests that did not have it.
  EXPECT_EQ(flags(select_tests({}, kCatalogue)), (std::vector<bool>{false, false, true, false, true}));
  Settings settings;
  settings.run_ignored = RunIgnored::Include;
  EXPECT_EQ(flags(select_tests(settings, kCatalogue)), (std::vector<bool>{false, false, false, false, false}));
  settings.run_ignored = RunIgnored::Only;
  EXPECT_EQ(flags(select_tests(settings, kCatalogue)), (std::vector<bool>{false, false}));
}

// Shards split what the other steps selected, by position in it, and the
// ignored mode's change is kept.
TEST(Selection, ShardsSplitTheSelectionRoundRobin) {
  const struct {
    std::uint64_t index;
    std::uint64_t total;
    std::vector<std::string> expected;
  } cases[] = {
      {0, 1, {"h2d_works", "local_d2h_works_twice", "zz_ignored"}},
      {0, 2, {"h2d_works", "zz_ignored"}},
      {1, 2, {"local_d2h_works_twice"}},
      {2, 3, {"zz_ignored"}},
      {3, 4, {}},
      // A total far beyond the selection: only the shards below its size
      // hold a test, one each.
      {0, UINT64_MAX, {"h2d_works"}},
      {2, UINT64_MAX, {"zz_ignored"}},
      {UINT64_MAX - 1, UINT64_MAX, {}},
  };
  for (const auto& c : cases) {
    Settings settings;
    // Exact matching matters here: as a substring, `local_d2h_works` would also skip the `_twice`
    // test. Three tests remain, at positions 0, 1 and 2, and a shard holds those whose position
    // modulo the total is its index: shard 0 of 2 gets positions 0 and 2.
    settings.skip = {"remote_d2h_works", "local_d2h_works"};
    settings.filter_exact = true;
    settings.run_ignored = RunIgnored::Include;
    settings.shard = Shard{c.index, c.total};
    const std::vector<TestEntry> selected = select_tests(settings, kCatalogue);
    EXPECT_EQ(names(selected), c.expected) << c.index << " of " << c.total;
    for (const TestEntry& test : selected) EXPECT_FALSE(test.ignore) << test.name;
  }
}

TEST(Shuffle, DigestCoversCountNamesAndAlignment) {
  std::vector<TestEntry> tests = {make("ab"), make("c")};
  tests[1].bench = [](Bencher&) {};
  std::string bytes;
  // Appends the low byte first whatever the machine's byte order, so 2 becomes a byte 2 and seven
  // zero bytes.
  const auto u64 = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
  };
  u64(2);
  u64(2);
  bytes += "ab";
  // This byte cannot occur in UTF-8 text, so it marks where the name ends and what follows begins.
  bytes.push_back('\xff');
  u64(0);
  u64(2);
  bytes += "c";
  bytes.push_back('\xff');
  u64(1);
  EXPECT_EQ(names_digest(tests), siphash13(0, 0, bytes));
}

TEST(Shuffle, SameSeedSameOrderAndEveryTestKept) {
  std::vector<TestEntry> base;
  // Static, so the strings outlive the entries made from views of them. Starting at 100 gives
  // every number three digits, so alphabetical order is also the order of creation.
  static const std::vector<std::string> kNames = [] {
    std::vector<std::string> out;
    out.reserve(18);
    for (int i = 0; i < 18; ++i) out.push_back("test_" + std::to_string(100 + i));
    return out;
  }();
  base.reserve(kNames.size());
  for (const std::string& name : kNames) base.push_back(make(name));

  auto first = base;
  auto second = base;
  shuffle_tests(first, 12345);
  shuffle_tests(second, 12345);
  EXPECT_EQ(names(first), names(second));
  EXPECT_NE(names(first), names(base));

  // As the base is already in sorted order, sorting the shuffled names must give it back exactly;
  // a lost or doubled test would show.
  auto sorted = names(first);
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, names(base));

  auto other = base;
  shuffle_tests(other, 54321);
  EXPECT_NE(names(other), names(first));
}

// The first swap partner follows from the seed and the digest alone.
TEST(Shuffle, FirstSwapFollowsTheSeedChain) {
  std::vector<TestEntry> tests = {make("a"), make("b"), make("c"), make("d"), make("e")};
  const std::uint64_t seed = 7;
  std::string state_bytes;
  for (const std::uint64_t v : {seed, names_digest(tests)}) {
    for (int i = 0; i < 8; ++i) state_bytes.push_back(static_cast<char>(v >> (8 * i)));
  }
  const std::uint64_t state = siphash13(0, 0, state_bytes);
  // Taken before the shuffle, which moves the entries. With five tests, a state of 13 would pick
  // index 3, so `d` would come first.
  const std::string expected_first(tests[state % 5].name);
  shuffle_tests(tests, seed);
  EXPECT_EQ(tests[0].name, expected_first);
}

TEST(Shuffle, EmptyAndSingleAreUnchanged) {
  std::vector<TestEntry> none;
  shuffle_tests(none, 1);
  EXPECT_TRUE(none.empty());
  std::vector<TestEntry> one = {make("only")};
  shuffle_tests(one, 1);
  EXPECT_EQ(one[0].name, "only");
}

}  // namespace
}  // namespace vrk::harness
