// Tables for the texts every report format shares: time texts, JSON string
// escaping and the lossy conversion of captured bytes.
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
  const Case cases[] = {
      {0ns, 3, "0.000s"},
      {123456789ns, 3, "0.123s"},
      {1234567ns, 3, "0.001s"},
      {1999999999ns, 3, "2.000s"},  // rounds up across the whole second
      {2500us, 3, "0.003s"},
      {60s, 2, "60.00s"},
      {5ms, 2, "0.01s"},
      {3600s + 4ms, 2, "3600.00s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_seconds(c.time, c.decimals), c.expected) << c.time.count() << "ns";
  }
}

TEST(FormatJsonSeconds, ShortestRoundTripWithoutExponent) {
  struct Case {
    nanoseconds time;
    std::string_view expected;
  };
  const Case cases[] = {
      {0ns, "0"},
      {1500ms, "1.5"},
      {1ns, "0.000000001"},
      {123456789ns, "0.123456789"},
      {1s + 1ns, "1.000000001"},
      {3600s, "3600"},
      {100ms, "0.1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_json_seconds(c.time), c.expected) << c.time.count() << "ns";
  }
  EXPECT_EQ(format_json_number(1e21), "1000000000000000000000");
  EXPECT_EQ(format_json_number(1e-7), "0.0000001");
  EXPECT_EQ(format_json_number(2048.25), "2048.25");
}

TEST(JsonEscape, EscapesQuotesBackslashesAndControlBytes) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"plain text / slash", "plain text / slash"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"back\\slash", "back\\\\slash"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {std::string_view("\0", 1), "\\u0000"},
      {"\x01\x1f", "\\u0001\\u001f"},
      {"\x0b", "\\u000b"},
      {"\x1b[1m", "\\u001b[1m"},
      {"\x7f", "\\u007f"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // UTF-8 is copied
      {"\xff", "\xff"},                                          // so is any other byte
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_escape(c.input), c.expected) << testing::PrintToString(std::string(c.input));
  }
}

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpart) {
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"ascii\n", "ascii\n"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"a\xff" "b", "a" + r + "b"},
      {"\xff\xfe", r + r},
      {"end\xc3", "end" + r},
      {"\xe2\x82", r},                   // truncated sequence: one replacement
      {"\xe2\x82" "A", r + "A"},
      {"\xf0\x9f\x98x", r + "x"},
      {"\xc0\xaf", r + r},               // overlong lead is never valid
      {"\xe0\x80\x80", r + r + r},       // overlong three-byte form
      {"\xed\xa0\x80", r + r + r},       // surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\x80" "a", r + "a"},             // stray continuation byte
      {std::string("\0", 1), std::string("\0", 1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lossy_utf8(c.input), c.expected) << testing::PrintToString(c.input);
  }
}

}  // namespace
}  // namespace vrk::harness
