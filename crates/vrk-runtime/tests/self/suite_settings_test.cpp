// The suite's settings as the environment gives them, and the exact message
// for each value that cannot be used.
#include "vrk/runtime/suite_settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vrk/testing/scratch_folder.h"
#include "vrk/testing/text.h"

namespace vrk::e2e {
namespace {

using namespace std::chrono_literals;

// Each test builds an Environment from a literal map, gives it to read_suite_settings, and checks
// either the parsed fields or the whole error text, so the variables of the real process play no
// part. The result tests true when the fields can be read and false when error() holds the one
// message. The tests share no state and run in any order; the card tests build their environments
// through environment_of because a row may set several variables. The runner folder test also
// needs real paths, which it makes in a scratch folder.
TEST(SuiteSettings, UnsetMeansTodaysBehaviour) {
  const auto settings = read_suite_settings(base::Environment::of({{"PATH", "/bin"}}));
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->runner_output, RunnerOutput::Inherit);
  EXPECT_FALSE(settings->runner_timeout);
  EXPECT_FALSE(settings->device_lock);
  EXPECT_FALSE(settings->temp_dir);
  EXPECT_FALSE(settings->runner_dir);
}

// Unlike an unset variable, one that is set gives a filled optional, even when its value is empty.
TEST(SuiteSettings, UsableValues) {
  const auto settings = read_suite_settings(base::Environment::of({{"VRK_TEST_RUNNER_OUTPUT", "capture"},
                                                                   {"VRK_RUNNER_TIMEOUT", "2"},
                                                                   {"VRK_DEVICE_LOCK", "/run/lock/card0"},
                                                                   {"TMPDIR", ""}}));
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(settings->runner_output, RunnerOutput::Capture);
  // Asserted before the next lines, which read through the optional.
  ASSERT_TRUE(settings->runner_timeout);
  EXPECT_EQ(settings->runner_timeout->limit, 2s);
  // The text is kept as written beside the parsed limit.
  EXPECT_EQ(settings->runner_timeout->text, "2");
  EXPECT_EQ(settings->device_lock, "/run/lock/card0");
  EXPECT_EQ(settings->temp_dir, "");  // set, though empty

  // Naming the default gives the same value as leaving the variable unset.
  EXPECT_EQ(read_suite_settings(base::Environment::of({{"VRK_TEST_RUNNER_OUTPUT", "inherit"}}))->runner_output,
            RunnerOutput::Inherit);
  // Fractions count down to the nanosecond and further digits are cut, not rounded: 0.0000000019 s
  // is 1.9 ns and gives 1ns. A number far past 64 bits is still usable and is capped at
  // 1'000'000'000 s, which is 10^18 ns and so fits a signed 64-bit count. Leading zeros are
  // allowed.
  const std::pair<const char*, std::chrono::nanoseconds> timeouts[] = {
      {"0.5", 500ms},        {"600", 600s},
      {"007", 7s},           {"1.000000001", 1s + 1ns},
      {"0.0000000019", 1ns}, {"99999999999999999999999", std::chrono::seconds(1'000'000'000)},
  };
  for (const auto& [text, limit] : timeouts) {
    const auto parsed = read_suite_settings(base::Environment::of({{"VRK_RUNNER_TIMEOUT", text}}));
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->runner_timeout->limit, limit) << text;
    // Neither cutting nor capping touches the text: `007` stays `007` although its limit is 7s.
    EXPECT_EQ(parsed->runner_timeout->text, text);
  }
}

TEST(SuiteSettings, UnusableValuesNameTheVariable) {
  // Output modes are matched whole and by case, so `Capture` is refused. An empty value is an
  // unusable one, not an unset variable, and shows as an empty pair of backticks.
  const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
      {{"VRK_TEST_RUNNER_OUTPUT", "x"}, "VRK_TEST_RUNNER_OUTPUT is `x`, should be `inherit` or `capture`."},
      {{"VRK_TEST_RUNNER_OUTPUT", ""}, "VRK_TEST_RUNNER_OUTPUT is ``, should be `inherit` or `capture`."},
      {{"VRK_TEST_RUNNER_OUTPUT", "Capture"}, "VRK_TEST_RUNNER_OUTPUT is `Capture`, should be `inherit` or `capture`."},
      {{"VRK_RUNNER_TIMEOUT", "abc"}, "VRK_RUNNER_TIMEOUT is `abc`, should be a positive number of seconds."},
  };
  for (const auto& [variable, message] : cases) {
    // The braces turn the row's one pair into a map with a single entry.
    const auto settings = read_suite_settings(base::Environment::of({variable}));
    ASSERT_FALSE(settings) << variable.second;
    EXPECT_EQ(settings.error(), message);
  }
  // Zero is refused in both spellings because the limit must be positive. Signs, spaces, units,
  // exponents and hexadecimal are refused too, and a point needs digits on both sides, so `1.` and
  // `.5` fail although `0.5` is usable.
  for (const char* timeout : {"", "0", "0.0", "-1", "+2", " 2", "2 ", "2s", "1e3", "1.", ".5", "1.5.2", "0x10"}) {
    const auto settings = read_suite_settings(base::Environment::of({{"VRK_RUNNER_TIMEOUT", timeout}}));
    ASSERT_FALSE(settings) << timeout;
    EXPECT_EQ(settings.error(),
              std::string("VRK_RUNNER_TIMEOUT is `") + timeout + "`, should be a positive number of seconds.");
  }
}

using Variables = std::vector<std::pair<std::string_view, std::string_view>>;

// Copies the views into strings the map owns. A name listed twice keeps its first value, since
// emplace does not overwrite.
base::Environment environment_of(const Variables& variables) {
  std::map<std::string, std::string> map;
  for (const auto& [name, value] : variables) map.emplace(name, value);
  return base::Environment::of(map);
}

TEST(SuiteSettings, CardsOfTheHost) {
  // The variables to set, and the card ids expected in the order the settings must hold them.
  struct Case {
    Variables variables;
    std::vector<std::string> cards;
  };
  std::string sixty_four;
  // Builds `0,1,...,63`, with a comma before each id but the first.
  for (int card = 0; card < 64; ++card) sixty_four += (card == 0 ? "" : ",") + std::to_string(card);
  // With no list and no allotment the cards are empty, which is not an error. Ids are text, not
  // numbers, and keep their order. An allotment wins over the list: `0,1,2,3` with `id:3,slots:1`
  // leaves card 3 alone.
  const Case cases[] = {
      {{}, {}},
      {{{"VRK_CARDS", "0,1,2,3"}}, {"0", "1", "2", "3"}},
      {{{"VRK_CARDS", "gpu-a.1,B_2,pci:0000:3b:00.0"}}, {"gpu-a.1", "B_2", "pci:0000:3b:00.0"}},
      {{{"VRK_CARDS", "7"}}, {"7"}},
      {{{"VRK_CARDS", "0,1"}, {"VRK_DEVICE_LOCK", "/var/lock/vrk-card-{card}.lock"}}, {"0", "1"}},
      // ctest's allotment is the one card this test may use.
      {{{"CTEST_RESOURCE_GROUP_COUNT", "1"}, {"CTEST_RESOURCE_GROUP_0_CARDS", "id:2,slots:1"}}, {"2"}},
      {{{"VRK_CARDS", "0,1,2,3"},
        {"CTEST_RESOURCE_GROUP_COUNT", "1"},
        {"CTEST_RESOURCE_GROUP_0_CARDS", "id:3,slots:1"}},
       {"3"}},
      // Without the count, the group's variables are not an allotment.
      {{{"CTEST_RESOURCE_GROUP_0_CARDS", "id:2,slots:1"}}, {}},
      // ctest with a resource file gives a test that asks for no
      // resource the count 0: no allotment, the settings' own cards.
      {{{"CTEST_RESOURCE_GROUP_COUNT", "0"}}, {}},
      {{{"CTEST_RESOURCE_GROUP_COUNT", "0"}, {"VRK_CARDS", "0,1"}}, {"0", "1"}},
      // A test registered to take its card from ctest, given one.
      {{{"VRK_CARDS_SPEC", "/b/cards.json"},
        {"CTEST_RESOURCE_GROUP_COUNT", "1"},
        {"CTEST_RESOURCE_GROUP_0_CARDS", "id:1,slots:1"}},
       {"1"}},
  };
  for (const Case& c : cases) {
    const auto settings = read_suite_settings(environment_of(c.variables));
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->cards, c.cards);
  }
  // 64 cards is the largest list accepted; the next test shows 65 refused.
  const auto most = read_suite_settings(base::Environment::of({{"VRK_CARDS", sixty_four}}));
  ASSERT_TRUE(most) << most.error();
  EXPECT_EQ(most->cards.size(), 64u);
  // Each `{card}` in the path is replaced, not just the first, and the colon in the id is kept as
  // it is.
  EXPECT_EQ(card_lock_file("/var/lock/vrk-{card}/card-{card}.lock", "pci:3b"), "/var/lock/vrk-pci:3b/card-pci:3b.lock");
  // Without the placeholder the path comes back unchanged, so two cards would get the same lock
  // file. That is why such a path is refused once cards are named.
  EXPECT_EQ(card_lock_file("/no/placeholder", "1"), "/no/placeholder");
}

TEST(SuiteSettings, UnusableCardsNameTheVariable) {
  // The shared end of the messages for a malformed list; each row puts the variable and its value
  // in front.
  constexpr const char* kList =
      "should be a comma-separated list of card ids, each made of letters, digits, `.`, `_`, `-` or `:`.";
  std::string sixty_five;
  // The ids 0 to 64 are all different, so only the length of the list can be at fault.
  for (int card = 0; card < 65; ++card) sixty_five += (card == 0 ? "" : ",") + std::to_string(card);
  // An empty list, an empty element and a trailing comma are all malformed, while a repeated id
  // and a list that is too long have messages of their own. An allotment must have a numeric
  // count, a card id and exactly one slot. The rule that the lock path holds `{card}` covers an
  // allotted card as well as listed ones. With VRK_CARDS_SPEC set, a count that is missing or 0 is
  // an error even when VRK_CARDS names cards.
  const std::pair<Variables, std::string> cases[] = {
      {{{"VRK_CARDS", ""}}, std::string("VRK_CARDS is ``, ") + kList},
      {{{"VRK_CARDS", "0,,1"}}, std::string("VRK_CARDS is `0,,1`, ") + kList},
      {{{"VRK_CARDS", "0,1,"}}, std::string("VRK_CARDS is `0,1,`, ") + kList},
      {{{"VRK_CARDS", "0, 1"}}, std::string("VRK_CARDS is `0, 1`, ") + kList},
      {{{"VRK_CARDS", "card/1"}}, std::string("VRK_CARDS is `card/1`, ") + kList},
      {{{"VRK_CARDS", "0,1,0"}},
       "VRK_CARDS is `0,1,0`, should be a list that names each card once; `0` is named twice."},
      {{{"VRK_CARDS", sixty_five}}, "VRK_CARDS is `" + sixty_five + "`, should be a list of at most 64 cards."},
      {{{"VRK_CARDS", "0,1"}, {"VRK_DEVICE_LOCK", "/var/lock/card.lock"}},
       "VRK_DEVICE_LOCK is `/var/lock/card.lock`, should be a path with `{card}`, which each card's id replaces, when "
       "cards are named."},
      {{{"CTEST_RESOURCE_GROUP_COUNT", "1"}},
       "CTEST_RESOURCE_GROUP_0_CARDS is not set, should be `id:<card id>,slots:1`, the card ctest allotted this test."},
      {{{"CTEST_RESOURCE_GROUP_COUNT", "one"}, {"CTEST_RESOURCE_GROUP_0_CARDS", "id:2,slots:1"}},
       "CTEST_RESOURCE_GROUP_COUNT is `one`, should be a number of resource groups."},
      {{{"CTEST_RESOURCE_GROUP_COUNT", ""}},
       "CTEST_RESOURCE_GROUP_COUNT is ``, should be a number of resource groups."},
      {{{"CTEST_RESOURCE_GROUP_COUNT", "1"}, {"CTEST_RESOURCE_GROUP_0_CARDS", "id:2,slots:2"}},
       "CTEST_RESOURCE_GROUP_0_CARDS is `id:2,slots:2`, should be `id:<card id>,slots:1`, the card ctest allotted this "
       "test."},
      {{{"CTEST_RESOURCE_GROUP_COUNT", "1"}, {"CTEST_RESOURCE_GROUP_0_CARDS", "id:,slots:1"}},
       "CTEST_RESOURCE_GROUP_0_CARDS is `id:,slots:1`, should be `id:<card id>,slots:1`, the card ctest allotted this "
       "test."},
      {{{"CTEST_RESOURCE_GROUP_COUNT", "1"}, {"CTEST_RESOURCE_GROUP_0_CARDS", "2"}},
       "CTEST_RESOURCE_GROUP_0_CARDS is `2`, should be `id:<card id>,slots:1`, the card ctest allotted this test."},
      {{{"CTEST_RESOURCE_GROUP_COUNT", "1"},
        {"CTEST_RESOURCE_GROUP_0_CARDS", "id:2,slots:1"},
        {"VRK_DEVICE_LOCK", "/var/lock/card.lock"}},
       "VRK_DEVICE_LOCK is `/var/lock/card.lock`, should be a path with `{card}`, which each card's id replaces, when "
       "cards are named."},
      // Registered to take its card from ctest, and given none: ctest ran
      // without the resource file.
      {{{"VRK_CARDS_SPEC", "/b/cards.json"}},
       "CTEST_RESOURCE_GROUP_COUNT is not set, should be 1, the card ctest allotted this test from the cards of "
       "`/b/cards.json`: run ctest with `--resource-spec-file /b/cards.json`."},
      {{{"VRK_CARDS_SPEC", "/b/cards.json"}, {"VRK_CARDS", "0,1"}, {"CTEST_RESOURCE_GROUP_COUNT", "0"}},
       "CTEST_RESOURCE_GROUP_COUNT is `0`, should be 1, the card ctest allotted this test from the cards of "
       "`/b/cards.json`: run ctest with `--resource-spec-file /b/cards.json`."},
      // ctest's allotment replaces the list, but an unusable list still stops the run.
      {{{"VRK_CARDS", "0,0"}, {"CTEST_RESOURCE_GROUP_COUNT", "1"}, {"CTEST_RESOURCE_GROUP_0_CARDS", "id:2,slots:1"}},
       "VRK_CARDS is `0,0`, should be a list that names each card once; `0` is named twice."},
  };
  for (const auto& [variables, message] : cases) {
    const auto settings = read_suite_settings(environment_of(variables));
    // Asserted first, since error() is meant to be read only from a failed result.
    ASSERT_FALSE(settings) << message;
    EXPECT_EQ(settings.error(), message);
  }
}

// The value is stored as given: a trailing slash stays, and the root folder is accepted.
TEST(SuiteSettings, RunnerDirIsAnExistingFolderByItsAbsolutePath) {
  const vrk::testing::ScratchFolder scratch;
  // A plain file, used below both as a path that is not a folder and as a parent that cannot hold
  // one.
  vrk::testing::write_file(scratch / "runner", "a file");
  const std::string& folder = scratch.path();
  for (const std::string& usable : {folder, folder + "/", std::string("/")}) {
    const auto settings = read_suite_settings(base::Environment::of({{"VRK_RUNNER_DIR", usable}}));
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->runner_dir, usable);
  }

  // Also the answer for `~/runners`: no home folder is filled in, so the value does not start with
  // a slash and counts as relative.
  constexpr std::string_view kAbsolute = "`, should be an absolute path to the folder of the runner executables.";
  // Ends in a semicolon because each row adds its own reason.
  constexpr std::string_view kExisting = "`, should be an existing folder of the runner executables; ";
  // The path below a plain file fails in the system with a different error from a missing name,
  // yet both must read as no such folder. The `/` that joins a scratch path binds tighter than
  // `+`, so each path is complete before it goes into the message.
  const std::pair<std::string, std::string> cases[] = {
      {"runners", std::string("VRK_RUNNER_DIR is `runners") + std::string(kAbsolute)},
      {"", std::string("VRK_RUNNER_DIR is `") + std::string(kAbsolute)},
      {"./runners", std::string("VRK_RUNNER_DIR is `./runners") + std::string(kAbsolute)},
      {"~/runners", std::string("VRK_RUNNER_DIR is `~/runners") + std::string(kAbsolute)},
      {scratch / "missing",
       "VRK_RUNNER_DIR is `" + scratch / "missing" + std::string(kExisting) + "there is no such folder."},
      {scratch / "runner/below",
       "VRK_RUNNER_DIR is `" + scratch / "runner/below" + std::string(kExisting) + "there is no such folder."},
      {scratch / "runner", "VRK_RUNNER_DIR is `" + scratch / "runner" + std::string(kExisting) + "it is not a folder."},
  };
  for (const auto& [value, message] : cases) {
    const auto settings = read_suite_settings(base::Environment::of({{"VRK_RUNNER_DIR", value}}));
    ASSERT_FALSE(settings) << value;
    EXPECT_EQ(settings.error(), message);
  }
}

}  // namespace
}  // namespace vrk::e2e
