// The JUnit report: the attribute and character data rules as tables, and
// whole documents from fixed events compared as text and read by xmllint.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "report.h"
#include "report_support.h"
#include "vrk/base/escape.h"
#include "vrk/testing/xml.h"

namespace vrk::harness {
namespace {

using namespace std::chrono_literals;
using report_test::completed;
using report_test::entry_named;
using report_test::kMixedRun;
using report_test::record;
using report_test::StringOutput;

// U+FFFD in UTF-8, which takes the place of a byte that the document cannot hold.
const std::string kReplacement = "\xef\xbf\xbd";

// Reads back character data as a consumer would: sections and the line break
// reference, nothing else. nullopt when the text is anything but that.
std::optional<std::string> read_cdata(std::string_view xml) {
  // Each round takes one piece off the front, so the loop ends when the input is used up or when
  // something else turns up. A raw line break or bare text outside a section gives nullopt, which
  // makes the reader stricter than an XML parser.
  std::string text;
  while (!xml.empty()) {
    if (xml.starts_with("&#xA;")) {
      text += '\n';
      xml.remove_prefix(5);
    } else if (xml.starts_with("<![CDATA[")) {
      xml.remove_prefix(9);
      // A section ends at the first "]]>", whatever was meant, so text holding that sequence has
      // to be split over two sections. For <![CDATA[failed ]]]]><![CDATA[> here]]> the first round
      // yields "failed ]]" and the second "> here", which together give the text back.
      const auto end = xml.find("]]>");
      if (end == std::string_view::npos) return std::nullopt;
      text += xml.substr(0, end);
      xml.remove_prefix(end + 3);
    } else {
      return std::nullopt;
    }
  }
  return text;
}

TEST(XmlCdata, ReadsBackAsTheSameText) {
  // Mostly pieces of the markers "]]>", "<?" and "<![CDATA[", whole, cut short, and with a line
  // break inside or next to them, since splitting at one place must not spoil the split at
  // another.
  const std::string inputs[] = {
      "",
      "\n",
      "]]>",
      "]]",
      "]",
      ">",
      "<?",
      "<",
      "?",
      "]]><?\n",
      "a]]\nb",
      "]\n]>",
      "<![CDATA[]]>",
      "<![CDATA[\n]]>\n",
      "x]]]]>y<??\n\n<![CDATA[",
      "line one\nline two\n",
  };
  for (const std::string& input : inputs) {
    const std::string xml = base::xml_cdata(input);
    // Three separate demands: no raw line break, so that the report stays on one line; the same
    // text when read back; and well-formed XML once it stands inside an element.
    EXPECT_EQ(xml.find('\n'), std::string::npos) << xml;
    EXPECT_EQ(read_cdata(xml), input) << xml;
    EXPECT_EQ(vrk::testing::xml_faults("<a>" + xml + "</a>"), "") << xml;
  }
}

// One formatter with the sink, settings and state it works on. An object serves for one run only:
// run() expects the sink to hold just the declaration before the finish, which a second call would
// not find. The formatter is the last member, so it is destroyed before the sink and settings it
// was made from.
struct JunitRun {
  StringOutput sink;
  Settings settings;
  RunState state;
  std::unique_ptr<Formatter> format;

  explicit JunitRun(bool show_output = false) {
    // Set before the formatter is made, so that it is in force however the formatter keeps its
    // settings.
    settings.show_output = show_output;
    format = make_junit_formatter(sink.out, settings);
  }
  // Feeds the run as the run loop would and returns the finished document.
  std::string run(std::span<const CompletedTest> results) {
    state.total = results.size();
    EXPECT_TRUE(format->run_start(results.size(), std::nullopt));
    for (const CompletedTest& result : results) {
      EXPECT_TRUE(format->test_start(*result.entry));
      // Counted first, then reported, in the same order as in the other report tests, so the state
      // passed along already includes this result.
      record(state, result);
      EXPECT_TRUE(format->test_result(result, state));
    }
    // Until the run finishes, nothing but the declaration is out.
    EXPECT_EQ(sink.text, R"(<?xml version="1.0" encoding="UTF-8"?>)");
    // This time shows up nowhere in the expected documents, as the testsuite element has no time
    // attribute.
    state.exec_time = 2s;
    auto finished = format->run_finish(state);
    // Only the presence of a verdict is checked, because the helper serves passing and failing
    // runs alike.
    EXPECT_TRUE(finished);
    return sink.text;
  }
};

TEST(JunitReport, WholeDocumentOnOneLine) {
  const TestEntry passes = entry_named("passes");
  const TestEntry printing = entry_named("passes_printing");
  const TestEntry fails = entry_named("fails");
  const TestEntry message = entry_named("fails_with \"message\"");
  const TestEntry slow = entry_named("slow");
  const TestEntry ignored = entry_named("ignored");
  // The element of the suite states 6 tests, 3 failures and 1 skipped, but there are five test
  // cases: a plainly ignored test is counted and gets no element. A test without a time reads
  // time="0".
  const CompletedTest results[] = {
      completed(passes, TestResult::Kind::Ok),
      completed(printing, TestResult::Kind::Ok, "not shown\n"),
      completed(fails, TestResult::Kind::Failed, "checking\nfailed ]]> here\n", 1500ms),
      completed(message, TestResult::Kind::FailedWithMessage, "", std::nullopt, "panic did not contain\n <x> & y"),
      completed(slow, TestResult::Kind::TimeLimitExceeded, "ignored output\n", 3s),
      completed(ignored, TestResult::Kind::Ignored),
  };
  JunitRun junit;
  const std::string document = junit.run(results);
  // In attributes a line break becomes &#xA;, and quotes, "<" and "&" are escaped while ">" stays.
  // Output is written for the plain failure only: the passing test's needs show_output, and the
  // one over its time limit leaves its output out. Text that ends in a line break closes with an
  // empty section after the reference.
  EXPECT_EQ(document, R"(<?xml version="1.0" encoding="UTF-8"?><testsuites>)"
                      R"(<testsuite name="test" package="test" id="0" errors="0" failures="3" tests="6" skipped="1" >)"
                      R"(<testcase classname="integration" name="passes" time="0"/>)"
                      R"(<testcase classname="integration" name="passes_printing" time="0"/>)"
                      R"(<testcase classname="integration" name="fails" time="1.5"><failure type="assert"/>)"
                      R"(<system-out><![CDATA[checking]]>&#xA;<![CDATA[failed ]]]]><![CDATA[> here]]>&#xA;<![CDATA[]]>)"
                      R"(</system-out></testcase>)"
                      R"(<testcase classname="integration" name="fails_with &quot;message&quot;" time="0">)"
                      R"(<failure message="panic did not contain&#xA; &lt;x> &amp; y" type="assert"/></testcase>)"
                      R"(<testcase classname="integration" name="slow" time="3"><failure type="timeout"/></testcase>)"
                      R"(<system-out/><system-err/></testsuite></testsuites>)"
                      "\n");
  EXPECT_EQ(vrk::testing::xml_faults(document), "");
}

TEST(JunitReport, PassingOutputOnlyWithShowOutput) {
  const TestEntry printing = entry_named("passes_printing");
  const TestEntry silent = entry_named("silent");
  const CompletedTest results[] = {
      completed(printing, TestResult::Kind::Ok, "hello\n", 5ms),
      completed(silent, TestResult::Kind::Ok, "", 5ms),
  };
  // With the setting on, a passing test that printed gets a system-out element, while a silent one
  // stays a self-closed test case.
  JunitRun junit(/*show_output=*/true);
  const std::string document = junit.run(results);
  EXPECT_NE(document.find(R"(<testcase classname="integration" name="passes_printing" time="0.005">)"
                          R"(<system-out><![CDATA[hello]]>&#xA;<![CDATA[]]></system-out></testcase>)"),
            std::string::npos)
      << document;
  EXPECT_NE(document.find(R"(<testcase classname="integration" name="silent" time="0.005"/>)"), std::string::npos)
      << document;
  EXPECT_EQ(vrk::testing::xml_faults(document), "");
}

// A unit test's name is cut at its last "::", with the class "root" if there is none, and a
// documentation test's at " - " after the outer blanks are trimmed. The other kinds keep the whole
// name, "::" included, and take a fixed class.
TEST(JunitReport, ClassAndTestNameByKind) {
  struct Case {
    std::string_view name;
    TestKind kind;
    std::string_view expected;
  };
  // The documentation test's row uses the delimiter x because its text contains a parenthesis
  // followed by a quote, which would end a plain raw string too early.
  const Case cases[] = {
      {"card::d2h::works", TestKind::Unit, R"(classname="card::d2h" name="works")"},
      {"top_level", TestKind::Unit, R"(classname="root" name="top_level")"},
      {"  guide.md - example (line 12)  ", TestKind::DocTest, R"x(classname="guide.md" name="example (line 12)")x"},
      {"a::b", TestKind::Integration, R"(classname="integration" name="a::b")"},
      {"a::b", TestKind::Unknown, R"(classname="unknown" name="a::b")"},
  };
  for (const Case& c : cases) {
    const TestEntry entry = entry_named(c.name, c.kind);
    const CompletedTest results[] = {completed(entry, TestResult::Kind::Ok)};
    // A fresh run for each row, so that the text found can only come from that row's name.
    JunitRun junit;
    EXPECT_NE(junit.run(results).find(std::string("<testcase ") + std::string(c.expected) + R"( time="0"/>)"),
              std::string::npos)
        << c.name;
  }
}

// XML 1.0 forbids characters such as ESC and BEL even as numeric references, so escaping cannot
// keep them and they have to be replaced.
TEST(JunitReport, ControlBytesInOutputKeepTheDocumentReadable) {
  const TestEntry name = entry_named("prints\x1b[1mcontrol");
  // The control bytes sit in the name, the output and the message, because attributes and
  // character data are written by different rules. The kind is FailedWithMessage so that both the
  // message and the output reach the document.
  const CompletedTest results[] = {
      completed(name, TestResult::Kind::FailedWithMessage, "esc \x1b[1mbold\x1b[0m bell\x07 <?pi ]]>\xff\n", 0ns,
                "message\x1b"),
  };
  JunitRun junit;
  const std::string document = junit.run(results);
  // Searches the whole document, so it covers the name and the message as well as the output.
  EXPECT_EQ(document.find('\x1b'), std::string::npos);
  EXPECT_NE(document.find("esc " + kReplacement + "[1mbold"), std::string::npos) << document;
  EXPECT_EQ(vrk::testing::xml_faults(document), "") << document;
}

TEST(JunitReport, BenchmarkElement) {
  TestEntry bench = entry_named("bench_sum");
  bench.bench = [](Bencher&) {};
  CompletedTest measured = completed(bench, TestResult::Kind::Bench);
  // The time attribute of a benchmark takes this figure as it stands, in nanoseconds, unlike the
  // seconds of the other test cases.
  measured.result.bench.total_ns = 123456.5;
  JunitRun junit;
  // Makes a span of one element from the single result, without an array around it.
  const std::string document = junit.run(std::span<const CompletedTest>(&measured, 1));
  EXPECT_NE(document.find(R"(<testcase classname="benchmark::integration" name="bench_sum" time="123456.5" />)"),
            std::string::npos)
      << document;
  EXPECT_EQ(vrk::testing::xml_faults(document), "");
}

// A stopped run: every test it kept from starting is a skipped test case
// with the not-run message, so the document has as many test cases as its
// `tests` attribute says; a benchmark not run in benchmark mode keeps the
// class it would have been measured under.
TEST(JunitReport, StoppedRunHasATestCaseForEveryTestNotRun) {
  StringOutput sink;
  Settings settings;
  report_test::StoppedRun run;
  EXPECT_FALSE(run.feed(*make_junit_formatter(sink.out, settings)));
  // Starts with the quote that closes the name attribute, which is why the names joined to it
  // below end without one.
  const std::string skipped = R"(" time="0"><skipped message="not run: interrupted by SIGTERM"/></testcase>)";
  // Three tests ran, two of them failing, and three were not run: 3 + 3 = 6 test cases. The entry
  // later_ignored has an element here, where a plainly ignored test has none, because it is
  // reported as not run.
  EXPECT_EQ(sink.text, R"(<?xml version="1.0" encoding="UTF-8"?><testsuites>)"
                       R"(<testsuite name="test" package="test" id="0" errors="0" failures="2" tests="6" skipped="3" >)"
                       R"(<testcase classname="integration" name="passes" time="0.002"/>)"
                       R"(<testcase classname="integration" name="fails" time="0.005"><failure type="assert"/>)"
                       R"(<system-out><![CDATA[checking]]>&#xA;<![CDATA[]]></system-out></testcase>)"
                       R"(<testcase classname="integration" name="hangs" time="0">)"
                       R"(<failure message="interrupted by SIGTERM" type="assert"/>)"
                       R"(<system-out><![CDATA[waiting]]>&#xA;<![CDATA[]]></system-out></testcase>)"
                       R"(<testcase classname="integration" name="later)" +
                           skipped + R"(<testcase classname="integration" name="later_ignored)" + skipped +
                           R"(<testcase classname="integration" name="later_should_panic)" + skipped +
                           R"(<system-out/><system-err/></testsuite></testsuites>)"
                           "\n");
  EXPECT_EQ(vrk::testing::xml_faults(sink.text), "") << sink.text;

  // Changed only now, when the first formatter is gone, so that it affects the benchmark's
  // document alone.
  settings.bench_benchmarks = true;
  TestEntry bench = entry_named("bench_sum");
  bench.bench = [](Bencher&) {};
  StringOutput bench_sink;
  const auto format = make_junit_formatter(bench_sink.out, settings);
  RunState state;
  state.total = 1;
  const CompletedTest not_run =
      completed(bench, TestResult::Kind::NotRun, "", std::nullopt, "not run: interrupted by SIGINT");
  // No test_start follows, since a test that was not run never started; the formatter must take
  // the result without it.
  ASSERT_TRUE(format->run_start(1, std::nullopt));
  record(state, not_run);
  ASSERT_TRUE(format->test_result(not_run, state));
  ASSERT_TRUE(format->run_finish(state));
  EXPECT_NE(bench_sink.text.find(R"(<testcase classname="benchmark::integration" name="bench_sum" time="0">)"
                                 R"(<skipped message="not run: interrupted by SIGINT"/></testcase>)"),
            std::string::npos)
      << bench_sink.text;
}

TEST(JunitReport, FixtureRunMatchesGolden) {
  std::vector<std::string> args = {"-Z", "unstable-options", "--format", "junit"};
  args.insert(args.end(), kMixedRun.begin(), kMixedRun.end());
  const vrk::testing::Ran run = report_test::run_fixture(args, {{"VRK_TEST_BOOTSTRAP", "1"}});
  EXPECT_EQ(run.exit_code(), 101);
  EXPECT_EQ(vrk::testing::xml_faults(run.out), "") << run.out;
  // The single line break is the one that ends the document; those in the fixture's output must
  // have become references.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << "the document is one line";
  // Normalised first, so that what varies between runs does not count as a difference from the
  // stored document.
  report_test::expect_golden("report_junit.xml", report_test::normalised(run.out));
}

}  // namespace
}  // namespace vrk::harness
