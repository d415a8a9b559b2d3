// The listing in its three forms and its count line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report.h"
#include "report_support.h"

namespace vrk::harness {
namespace {

using report_test::entry_named;
using report_test::json_lines;
using report_test::member_text;

// Three entries and the pointers to them that a listing takes. The pointers refer to this object's
// own vector, so a copy would still point into the original.
struct Catalogue {
  std::vector<TestEntry> entries;
  std::vector<const TestEntry*> selected;

  Catalogue() {
    TestEntry a = entry_named("alpha");
    a.source_path = "crates/x/tests/a.cpp";
    a.start_line = 12;
    a.start_col = 6;
    a.end_line = 12;
    a.end_col = 11;
    TestEntry b = entry_named("bench_sum");
    // Having a bench function is what gets an entry listed as a benchmark; its body can stay
    // empty.
    b.bench = [](Bencher&) {};
    TestEntry c = entry_named("needs \"card\"");
    c.ignore = true;
    // The quotes in the name and the tab in the reason must be escaped in the JSON listing.
    c.ignore_message = "no\tcard";
    entries = {a, b, c};
    // Addresses are taken once the vector is complete, since adding an entry later could move the
    // others and leave these pointers dangling.
    for (const TestEntry& entry : entries) selected.push_back(&entry);
  }
};

// Returns what list_tests writes for the selection. If the listing used a colour, its marker would
// appear in the text and the exact comparisons would fail.
std::string list(OutputFormat format, std::span<const TestEntry* const> selected) {
  Palette palette;  // a terminal with colours, which listing never uses
  for (std::string& sequence : palette.set) sequence = "<colour>";
  palette.reset = "</colour>";
  std::string text;
  Output out(&text, palette);
  Settings settings;
  settings.format = format;
  EXPECT_TRUE(list_tests(out, settings, selected));
  return text;
}

TEST(Listing, PrettyAndJunitEndWithCounts) {
  const Catalogue catalogue;
  const std::string expected = "alpha: test\nbench_sum: benchmark\nneeds \"card\": test\n\n2 tests, 1 benchmark\n";
  // An ignored entry still counts as a test, so alpha and the card entry make 2 tests beside 1
  // benchmark.
  EXPECT_EQ(list(OutputFormat::Pretty, catalogue.selected), expected);
  EXPECT_EQ(list(OutputFormat::Junit, catalogue.selected), expected);
  EXPECT_EQ(list(OutputFormat::Pretty, std::span(catalogue.selected).first(1)),
            "alpha: test\n\n1 test, 0 benchmarks\n");
  EXPECT_EQ(list(OutputFormat::Pretty, {}), "0 tests, 0 benchmarks\n") << "no blank line without entries";
}

TEST(Listing, TerseHasOnlyEntryLines) {
  const Catalogue catalogue;
  EXPECT_EQ(list(OutputFormat::Terse, catalogue.selected), "alpha: test\nbench_sum: benchmark\nneeds \"card\": test\n");
  EXPECT_EQ(list(OutputFormat::Terse, {}), "");
}

TEST(Listing, JsonLinesWithPositions) {
  const Catalogue catalogue;
  const std::string text = list(OutputFormat::Json, catalogue.selected);
  // The ignored entry is counted under tests as well as under ignored, so the total is 2 + 1 = 3.
  EXPECT_EQ(
      text,
      R"({ "type": "suite", "event": "discovery" })"
      "\n"
      R"({ "type": "test", "event": "discovered", "name": "alpha", "ignore": false, "ignore_message": "", )"
      R"("source_path": "crates/x/tests/a.cpp", "start_line": 12, "start_col": 6, "end_line": 12, "end_col": 11 })"
      "\n"
      R"({ "type": "benchmark", "event": "discovered", "name": "bench_sum", "ignore": false, )"
      R"("ignore_message": "", "source_path": "", "start_line": 0, "start_col": 0, "end_line": 0, "end_col": 0 })"
      "\n"
      R"({ "type": "test", "event": "discovered", "name": "needs \"card\"", "ignore": true, )"
      R"("ignore_message": "no\tcard", "source_path": "", "start_line": 0, "start_col": 0, "end_line": 0, )"
      R"("end_col": 0 })"
      "\n"
      R"({ "type": "suite", "event": "completed", "tests": 2, "benchmarks": 1, "total": 3, "ignored": 1 })"
      "\n");
  const auto objects = json_lines(text);
  // Discovery, three entries and completion make five lines, so index 3 is the card entry. The
  // count is asserted first because fewer objects would put that index past the end.
  ASSERT_EQ(objects.size(), 5u);
  EXPECT_EQ(member_text(objects[3], "ignore_message"), "no\tcard");
  EXPECT_EQ(list(OutputFormat::Json, {}),
            R"({ "type": "suite", "event": "discovery" })"
            "\n"
            R"({ "type": "suite", "event": "completed", "tests": 0, "benchmarks": 0, "total": 0, "ignored": 0 })"
            "\n");
}

TEST(Listing, FixtureListingsMatchGolden) {
  const vrk::testing::Ran pretty = report_test::run_fixture({"--list"});
  EXPECT_EQ(pretty.exit_code(), 0);
  report_test::expect_golden("report_list.txt", pretty.out);

  // The filter matches part of a name, so one word picks both ignored tests, and --quiet gives the
  // terse form without counts.
  const vrk::testing::Ran terse = report_test::run_fixture({"--list", "--quiet", "--include-ignored", "ignored"});
  EXPECT_EQ(terse.exit_code(), 0);
  EXPECT_EQ(terse.out, "ignored_plain: test\nignored_with_reason: test\n");

  const vrk::testing::Ran none = report_test::run_fixture({"--list", "no_such_test"});
  EXPECT_EQ(none.exit_code(), 0);
  EXPECT_EQ(none.out, "0 tests, 0 benchmarks\n");
}

}  // namespace
}  // namespace vrk::harness
