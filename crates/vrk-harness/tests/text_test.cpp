// Tables for the texts every report format shares: time texts, the
// long-running warning and the note on tests not run. (Escaping and the lossy conversion of captured bytes
// are the base library's, tested there.)
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "report.h"

namespace vrk::harness {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

TEST(FormatSeconds, FixedDecimalsForTestsAndRuns) {
  struct Case {
    nanoseconds time;
    int decimals;
    std::string_view expected;
  };
  // Exact ties go up: 2500us lies halfway between 0.002 and 0.003, and 5ms halfway between 0.00
  // and 0.01, so rounding half to even would give 0.002s and 0.00s and fail here.
  const Case cases[] = {
      {0ns, 3, "0.000s"},       {123456789ns, 3, "0.123s"},
      {1234567ns, 3, "0.001s"}, {1999999999ns, 3, "2.000s"},  // rounds up across the whole second
      {2500us, 3, "0.003s"},    {60s, 2, "60.00s"},
      {5ms, 2, "0.01s"},        {3600s + 4ms, 2, "3600.00s"},
  };
  for (const Case& c : cases) {
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the streamed count
    // tells which row failed.
    EXPECT_EQ(format_seconds(c.time, c.decimals), c.expected) << c.time.count() << "ns";
  }
}

TEST(FormatJsonSeconds, ShortestRoundTripWithoutExponent) {
  struct Case {
    nanoseconds time;
    std::string_view expected;
  };
  // One nanosecond needs all nine decimals, where a plain shortest form would be 1e-09. Trailing
  // zeros go, and whole seconds carry no decimal point.
  const Case cases[] = {
      {0ns, "0"},      {1500ms, "1.5"}, {1ns, "0.000000001"}, {123456789ns, "0.123456789"}, {1s + 1ns, "1.000000001"},
      {3600s, "3600"}, {100ms, "0.1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_json_seconds(c.time), c.expected) << c.time.count() << "ns";
  }
  // Both magnitudes must be written out in full, 1e21 as a 1 with 21 zeros.
  EXPECT_EQ(format_json_number(1e21), "1000000000000000000000");
  EXPECT_EQ(format_json_number(1e-7), "0.0000001");
  EXPECT_EQ(format_json_number(2048.25), "2048.25");
}

TEST(TimeoutLine, NamesThePeriodInWholeSeconds) {
  TestEntry entry;
  entry.name = "slow";
  // The period is cut down, not rounded: 1999ms reads as 1 and 200ms as 0. The noun stays plural
  // even for 1.
  const std::pair<nanoseconds, std::string_view> cases[] = {
      {60s, "test slow has been running for over 60 seconds\n"},
      {90s, "test slow has been running for over 90 seconds\n"},
      {1999ms, "test slow has been running for over 1 seconds\n"},
      {200ms, "test slow has been running for over 0 seconds\n"},
  };
  for (const auto& [period, line] : cases) EXPECT_EQ(timeout_line(entry, period), line);
}

TEST(NotRunNote, CountsTheTestsAStopKeptFromStarting) {
  // A count of zero yields no text at all, not even the blank line that ends the other notes.
  const struct {
    std::size_t not_run;
    std::string_view reason;
    std::string_view expected;
  } cases[] = {
      {0, "", ""},
      {1, "interrupted by SIGINT", "note: 1 test not run: interrupted by SIGINT\n\n"},
      {13, "interrupted by SIGTERM", "note: 13 tests not run: interrupted by SIGTERM\n\n"},
  };
  for (const auto& c : cases) {
    // A fresh state for each row keeps an earlier count or reason from carrying over.
    RunState state;
    state.not_run = c.not_run;
    state.not_run_reason = c.reason;
    EXPECT_EQ(not_run_note(state), c.expected) << c.not_run;
  }
}

}  // namespace
}  // namespace vrk::harness
