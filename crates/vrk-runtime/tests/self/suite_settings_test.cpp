// The suite's settings as the environment gives them, and the exact message
// for each value that cannot be used.
#include "vrk/runtime/suite_settings.h"

#include <gtest/gtest.h>

namespace vrk::e2e {
namespace {

using namespace std::chrono_literals;

TEST(SuiteSettings, UnsetMeansTodaysBehaviour) {
  const auto settings = read_suite_settings(base::Environment::of({{"PATH", "/bin"}}));
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->runner_output, RunnerOutput::Inherit);
  EXPECT_FALSE(settings->runner_timeout);
  EXPECT_FALSE(settings->device_lock);
  EXPECT_FALSE(settings->temp_dir);
}

TEST(SuiteSettings, UsableValues) {
  const auto settings = read_suite_settings(base::Environment::of({{"VRK_TEST_RUNNER_OUTPUT", "capture"},
                                                                   {"VRK_RUNNER_TIMEOUT", "2"},
                                                                   {"VRK_DEVICE_LOCK", "/run/lock/card0"},
                                                                   {"TMPDIR", ""}}));
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(settings->runner_output, RunnerOutput::Capture);
  ASSERT_TRUE(settings->runner_timeout);
  EXPECT_EQ(settings->runner_timeout->limit, 2s);
  EXPECT_EQ(settings->runner_timeout->text, "2");
  EXPECT_EQ(settings->device_lock, "/run/lock/card0");
  EXPECT_EQ(settings->temp_dir, "");  // set, though empty

  EXPECT_EQ(read_suite_settings(base::Environment::of({{"VRK_TEST_RUNNER_OUTPUT", "inherit"}}))->runner_output,
            RunnerOutput::Inherit);
  const std::pair<const char*, std::chrono::nanoseconds> timeouts[] = {
      {"0.5", 500ms},        {"600", 600s},
      {"007", 7s},           {"1.000000001", 1s + 1ns},
      {"0.0000000019", 1ns}, {"99999999999999999999999", std::chrono::seconds(1'000'000'000)},
  };
  for (const auto& [text, limit] : timeouts) {
    const auto parsed = read_suite_settings(base::Environment::of({{"VRK_RUNNER_TIMEOUT", text}}));
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->runner_timeout->limit, limit) << text;
    EXPECT_EQ(parsed->runner_timeout->text, text);
  }
}

TEST(SuiteSettings, UnusableValuesNameTheVariable) {
  const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
      {{"VRK_TEST_RUNNER_OUTPUT", "x"}, "VRK_TEST_RUNNER_OUTPUT is `x`, should be `inherit` or `capture`."},
      {{"VRK_TEST_RUNNER_OUTPUT", ""}, "VRK_TEST_RUNNER_OUTPUT is ``, should be `inherit` or `capture`."},
      {{"VRK_TEST_RUNNER_OUTPUT", "Capture"}, "VRK_TEST_RUNNER_OUTPUT is `Capture`, should be `inherit` or `capture`."},
      {{"VRK_RUNNER_TIMEOUT", "abc"}, "VRK_RUNNER_TIMEOUT is `abc`, should be a positive number of seconds."},
  };
  for (const auto& [variable, message] : cases) {
    const auto settings = read_suite_settings(base::Environment::of({variable}));
    ASSERT_FALSE(settings) << variable.second;
    EXPECT_EQ(settings.error(), message);
  }
  for (const char* timeout : {"", "0", "0.0", "-1", "+2", " 2", "2 ", "2s", "1e3", "1.", ".5", "1.5.2", "0x10"}) {
    const auto settings = read_suite_settings(base::Environment::of({{"VRK_RUNNER_TIMEOUT", timeout}}));
    ASSERT_FALSE(settings) << timeout;
    EXPECT_EQ(settings.error(),
              std::string("VRK_RUNNER_TIMEOUT is `") + timeout + "`, should be a positive number of seconds.");
  }
}

}  // namespace
}  // namespace vrk::e2e
