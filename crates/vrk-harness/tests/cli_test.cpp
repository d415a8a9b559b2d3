// Tests of the harness command line: argument vectors and environments to
// settings or exact messages, number reading, and the help text against its
// golden copy.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "settings.h"
#include "vrk/testing/text.h"

namespace vrk::harness {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// The lookup keeps a reference to the map, so the map must live as long as the lookup is used; a
// temporary is fine only within the same full expression. A name not in the map gives nullopt,
// which differs from a variable set to the empty string: an empty VRK_TEST_NOCAPTURE turns capture
// off, an absent one does not.
EnvLookup env_of(const Env& env) {
  return [&env](std::string_view name) -> std::optional<std::string> {
    auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
}

// Puts a program path in front, since parse_settings expects the whole argument vector; the cases
// list only what follows it. The vector is taken by value, so the case's own arguments stay as
// they are for the trace.
ParseOutcome parse(std::vector<std::string> args, const Env& env = {}) {
  args.insert(args.begin(), "target/debug/hardware_e2e");
  return parse_settings(args, env_of(env));
}

// Gives the warn and critical values in the same order as the environment settings, for example
// "10,10".
std::string threshold_text(const TimeThreshold& t) {
  return std::to_string(t.warn.count()) + "," + std::to_string(t.critical.count());
}

// The brackets keep empty items and item boundaries visible: no items give an empty text, one
// empty item gives "[]", and "a", "b" give "[a][b]" rather than "ab".
std::string join(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += "[" + item + "]";
  return text;
}

// Every field on its own line, so that a mismatch names the field.
std::string describe(const Settings& s) {
  // The comparison in the settings test sees only what is printed here, so a new parsed field must
  // be added or a wrong value passes unnoticed. The shard and the engine's file paths are left out
  // because the EngineSettings tests check them directly. Unset optionals print as "-", which
  // keeps an unset seed apart from seed 0 and an unset log file apart from an empty path.
  std::ostringstream out;
  out << "list=" << s.list << "\nfilters=" << join(s.filters) << "\nexact=" << s.filter_exact
      << "\nskip=" << join(s.skip) << "\nforce_run_in_process=" << s.force_run_in_process
      << "\nexclude_should_panic=" << s.exclude_should_panic << "\nrun_ignored=" << int(s.run_ignored)
      << "\nrun_tests=" << s.run_tests << "\nbench=" << s.bench_benchmarks << "\nlogfile=" << s.logfile.value_or("-")
      << "\nnocapture=" << s.nocapture << "\ncolor=" << int(s.color) << "\nformat=" << int(s.format)
      << "\nshow_output=" << s.show_output << "\nshuffle=" << s.shuffle
      << "\nshuffle_seed=" << (s.shuffle_seed ? std::to_string(*s.shuffle_seed) : "-")
      << "\ntest_threads=" << (s.test_threads ? std::to_string(*s.test_threads) : "-") << "\ntime=";
  // Time options that are present but hold their defaults still print in full, so they can't be
  // confused with no time options at all.
  if (s.time_options) {
    out << "excess:" << s.time_options->error_on_excess << " unit:" << threshold_text(s.time_options->unit)
        << " integration:" << threshold_text(s.time_options->integration)
        << " doctest:" << threshold_text(s.time_options->doctest);
  } else {
    out << "-";
  }
  out << "\nfail_fast=" << s.fail_fast << "\n";
  return out.str();
}

// The variable that lets "-Z unstable-options" be accepted. It is not enough alone: the message
// cases include a junit format refused with this environment because the -Z argument is absent.
const Env kUnstable{{"VRK_TEST_BOOTSTRAP", "1"}};

// Works on a copy, so the shared kUnstable map is never changed; where both maps hold a name, the
// value from the second one wins.
Env with(Env env, const Env& more) {
  for (const auto& [name, value] : more) env[name] = value;
  return env;
}

// One accepted command line. The expectation is written as changes to default settings, so each
// row shows only what its arguments alter, and an empty function means that nothing may change.
struct RunCase {
  std::vector<std::string> args;
  Env env;
  void (*expect)(Settings&);  // applied to the defaults to give the expected record
  // Defaults to empty, so a row without a warning also asserts that none was given.
  std::string warning = {};
};

TEST(ParseSettings, ArgumentsAndEnvironmentGiveSettings) {
  // Each row is parsed on its own with just the environment it names, so rows don't affect each
  // other and can be added in any position.
  const std::vector<RunCase> cases = {
      {{}, {}, [](Settings&) {}},
      {{"alpha", "-", "", "beta"},
       {},
       [](Settings& s) {
         // A lone dash and an empty argument are filters, not options, and filters keep their
         // order.
         s.filters = {"alpha", "-", "", "beta"};
       }},
      {{"--", "--exact", "-q"},
       {},
       [](Settings& s) {
         // Everything after "--" is a filter, even text that would otherwise be an option; exact
         // matching and the format therefore stay at their defaults.
         s.filters = {"--exact", "-q"};
       }},
      {{"a", "--exact", "b"},
       {},
       [](Settings& s) {
         // Options and filters may be mixed: an option between two filters doesn't end the
         // filters.
         s.filters = {"a", "b"};
         s.filter_exact = true;
       }},
      {{"--skip", "x", "--skip=y", "--skip", "--list"},
       {},
       [](Settings& s) {
         // An option that needs a value takes the next argument whatever it looks like. The last
         // "--list" is thus a third skip text, and the list setting stays off.
         s.skip = {"x", "y", "--list"};
       }},
      {{"--test-threads", "+2"}, {}, [](Settings& s) { s.test_threads = 2; }},
      {{"--test-threads=7"}, {}, [](Settings& s) { s.test_threads = 7; }},
      {{"--list", "--show-output"},
       {},
       [](Settings& s) {
         s.list = true;
         s.show_output = true;
       }},
      {{"--include-ignored"}, {}, [](Settings& s) { s.run_ignored = RunIgnored::Include; }},
      {{"--ignored"}, {}, [](Settings& s) { s.run_ignored = RunIgnored::Only; }},
      {{"--bench"},
       {},
       [](Settings& s) {
         // Asking for benchmarks alone turns the tests off. The next row adds "--test" and expects
         // both, with run_tests left at its default.
         s.bench_benchmarks = true;
         s.run_tests = false;
       }},
      {{"--bench", "--test"}, {}, [](Settings& s) { s.bench_benchmarks = true; }},
      {{"--test"}, {}, [](Settings&) {}},
      {{"-q"}, {}, [](Settings& s) { s.format = OutputFormat::Terse; }},
      {{"--quiet", "--format", "pretty"}, {}, [](Settings&) {}},
      {{"--format=terse"}, {}, [](Settings& s) { s.format = OutputFormat::Terse; }},
      {{"--color", "always"}, {}, [](Settings& s) { s.color = ColorConfig::Always; }},
      {{"--color=never"}, {}, [](Settings& s) { s.color = ColorConfig::Never; }},
      {{"--color", "auto"}, {}, [](Settings&) {}},
      {{"--logfile", "run.log"}, {}, [](Settings& s) { s.logfile = "run.log"; }, "warning: `--logfile` is deprecated"},
      {{"--logfile="}, {}, [](Settings& s) { s.logfile = ""; }, "warning: `--logfile` is deprecated"},
      // Capture: either flag, or the setting unless it is exactly "0".
      {{"--no-capture"}, {}, [](Settings& s) { s.nocapture = true; }},
      {{"--nocapture"}, {}, [](Settings& s) { s.nocapture = true; }},
      {{"--nocapture", "--no-capture"}, {}, [](Settings& s) { s.nocapture = true; }},
      {{}, {{"VRK_TEST_NOCAPTURE", "0"}}, [](Settings&) {}},
      {{}, {{"VRK_TEST_NOCAPTURE", ""}}, [](Settings& s) { s.nocapture = true; }},
      {{}, {{"VRK_TEST_NOCAPTURE", "00"}}, [](Settings& s) { s.nocapture = true; }},
      {{"--no-capture"}, {{"VRK_TEST_NOCAPTURE", "0"}}, [](Settings& s) { s.nocapture = true; }},
      // Short clusters: a value letter ends the cluster and takes its rest.
      {{"-qZunstable-options"}, kUnstable, [](Settings& s) { s.format = OutputFormat::Terse; }},
      {{"-qZ", "unstable-options"}, kUnstable, [](Settings& s) { s.format = OutputFormat::Terse; }},
      // The experimental switch.
      {{"-Z", "unstable-options", "--format", "json"}, kUnstable, [](Settings& s) { s.format = OutputFormat::Json; }},
      {{"-Zunstable-options", "--format=junit", "-q"}, kUnstable, [](Settings& s) { s.format = OutputFormat::Junit; }},
      {{"-Zunstable-options", "--force-run-in-process", "--exclude-should-panic", "--fail-fast"},
       kUnstable,
       [](Settings& s) {
         // These three flags are refused without the experimental switch, as the message cases
         // check one by one, so the row needs both the -Z argument and kUnstable.
         s.force_run_in_process = true;
         s.exclude_should_panic = true;
         s.fail_fast = true;
       }},
      {{"-Zunstable-options", "--shuffle"}, kUnstable, [](Settings& s) { s.shuffle = true; }},
      {{"-Zunstable-options", "--shuffle-seed", "+18446744073709551615"},
       kUnstable,
       [](Settings& s) { s.shuffle_seed = 18446744073709551615ULL; }},
      {{"-Zunstable-options"},
       with(kUnstable, {{"VRK_TEST_SHUFFLE", "yes"}, {"VRK_TEST_SHUFFLE_SEED", "42"}}),
       [](Settings& s) {
         // Any value such as "yes" turns shuffling on, while the following row shows that "0"
         // leaves it off. In the row after that, a seed on the command line wins and the malformed
         // seed variable raises no error.
         s.shuffle = true;
         s.shuffle_seed = 42;
       }},
      {{"-Zunstable-options"}, with(kUnstable, {{"VRK_TEST_SHUFFLE", "0"}}), [](Settings&) {}},
      {{"-Zunstable-options", "--shuffle-seed", "5"},
       with(kUnstable, {{"VRK_TEST_SHUFFLE_SEED", "bad"}}),
       [](Settings& s) { s.shuffle_seed = 5; }},
      // Shuffle settings are not read with the switch off, even when malformed.
      {{}, {{"VRK_TEST_SHUFFLE", "1"}, {"VRK_TEST_SHUFFLE_SEED", "bad"}}, [](Settings&) {}},
      // Time options and their threshold settings.
      {{"-Zunstable-options", "--report-time"}, kUnstable, [](Settings& s) { s.time_options = TimeOptions{}; }},
      {{"-Zunstable-options", "--ensure-time"},
       with(kUnstable, {{"VRK_TEST_TIME_UNIT", "+10,10"}, {"VRK_TEST_TIME_DOCTEST", "0,20000"}}),
       [](Settings& s) {
         // The flag sets error_on_excess, and only the two thresholds named in the environment
         // change; integration keeps its default. The values also cover the edges: a leading plus
         // is accepted, warn may equal critical as in 10 and 10, and warn may be 0.
         s.time_options = TimeOptions{};
         s.time_options->error_on_excess = true;
         s.time_options->unit = {std::chrono::milliseconds(10), std::chrono::milliseconds(10)};
         s.time_options->doctest = {std::chrono::milliseconds(0), std::chrono::milliseconds(20000)};
       }},
      // A huge threshold is held at what a nanosecond duration can compare.
      {{"-Zunstable-options", "--report-time"},
       with(kUnstable, {{"VRK_TEST_TIME_INTEGRATION", "1,18446744073709551615"}}),
       [](Settings& s) {
         s.time_options = TimeOptions{};
         // The given value fits an unsigned 64-bit number but not a nanosecond duration once
         // scaled from milliseconds. The expected critical time is the largest nanosecond count,
         // 9223372036854775807, cut to 9223372036854 milliseconds.
         s.time_options->integration = {
             std::chrono::milliseconds(1),
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max())};
       }},
      // Thresholds are not read without a time option.
      {{}, {{"VRK_TEST_TIME_UNIT", "bad"}}, [](Settings&) {}},
  };
  for (const RunCase& c : cases) {
    // Names the arguments in a failure. The environment isn't shown, so rows that differ only
    // there have the same trace.
    SCOPED_TRACE(join(c.args));
    ParseOutcome outcome = parse(c.args, c.env);
    // The settings mean something only for a Run outcome, so another kind ends the test here, with
    // the parser's message, and later rows are not tried.
    ASSERT_EQ(outcome.kind, ParseOutcome::Kind::Run) << outcome.text;
    Settings expected;
    // Starts from fresh defaults for each row, so a change of a default moves the expectation
    // along with it; this test does not pin the default values themselves.
    c.expect(expected);
    // Comparing the texts rather than the structs makes a failure show the differing line with its
    // field name.
    EXPECT_EQ(describe(outcome.settings), describe(expected));
    EXPECT_EQ(outcome.warning, c.warning);
  }
}

// One command line with the exact outcome text. Rows of kind Run are here as counterparts to
// refusals, for instance an empty bootstrap variable, which still counts as set.
struct MessageCase {
  std::vector<std::string> args;
  Env env;
  // In this table Fatal is expected for unusable environment values, and Error for what is wrong
  // on the command line.
  ParseOutcome::Kind kind;
  std::string text;
};

// The texts are compared in full, so any change of wording, quoting or order of checks shows up
// here.
TEST(ParseSettings, BadArgumentsAndSettingsGiveExactMessages) {
  using K = ParseOutcome::Kind;
  // The shared ending of the refusals for experimental flags and formats; the refusal of the Z
  // option itself has a shorter text and is spelled out in its rows.
  const std::string nightly = " is only accepted on the nightly compiler with -Z unstable-options";
  // Many rows hold two mistakes to fix which is reported. An unknown option wins over an earlier
  // repetition, and a repeated Z over its bad values. Threshold texts are split at the first comma
  // only: "1,2,3" gives "1" and "2,3", so the message quotes "2,3", while "," leaves an empty
  // first value and "500" has no second one. Blanks are not skipped, which is why " 5" is quoted
  // with its space. Keep such pairs when adding checks, since they pin the order.
  const std::vector<MessageCase> cases = {
      // Grammar.
      {{"--frobnicate"}, {}, K::Error, "Unrecognized option: 'frobnicate'"},
      {{"--frob=1"}, {}, K::Error, "Unrecognized option: 'frob'"},
      {{"-qx"}, {}, K::Error, "Unrecognized option: 'x'"},
      {{"---exact"}, {}, K::Error, "Unrecognized option: '-exact'"},
      {{"--help", "--frobnicate"}, {}, K::Error, "Unrecognized option: 'frobnicate'"},
      {{"--exact", "--exact", "--frobnicate"}, {}, K::Error, "Unrecognized option: 'frobnicate'"},
      {{"--skip"}, {}, K::Error, "Argument to option 'skip' missing"},
      {{"--exact", "--test-threads"}, {}, K::Error, "Argument to option 'test-threads' missing"},
      {{"-Z"}, {}, K::Error, "Argument to option 'Z' missing"},
      {{"-qZ"}, {}, K::Error, "Argument to option 'Z' missing"},
      {{"--exact=yes"}, {}, K::Error, "Option 'exact' does not take an argument"},
      {{"--help="}, {}, K::Error, "Option 'help' does not take an argument"},
      {{"--exact", "--exact"}, {}, K::Error, "Option 'exact' given more than once"},
      {{"-q", "--quiet"}, {}, K::Error, "Option 'quiet' given more than once"},
      {{"-qq"}, {}, K::Error, "Option 'quiet' given more than once"},
      {{"-h", "--help"}, {}, K::Error, "Option 'help' given more than once"},
      {{"--color", "auto", "--color=never"}, {}, K::Error, "Option 'color' given more than once"},
      {{"-Za", "-Zb"}, {}, K::Error, "Option 'Z' given more than once"},
      // Repetitions are reported in table order, not argument order.
      {{"--exact", "--exact", "--list", "--list"}, {}, K::Error, "Option 'list' given more than once"},
      // The experimental switch.
      {{"-Z", "unstable-options"}, {}, K::Error, "the option `Z` is only accepted on the nightly compiler"},
      {{"-Z", "stable"}, {}, K::Error, "the option `Z` is only accepted on the nightly compiler"},
      {{"-Z", "unstable-options"},
       {{"VRK_TEST_BOOTSTRAP", "\xff"}},
       K::Error,
       "the option `Z` is only accepted on the nightly compiler"},
      {{"-Zstable"}, kUnstable, K::Error, "Unrecognized option to `Z`"},
      {{"-Z", "unstable-options"}, {{"VRK_TEST_BOOTSTRAP", ""}}, K::Run, ""},
      {{"-Z", "unstable-options"}, {{"VRK_TEST_BOOTSTRAP", "\xc3\xa9"}}, K::Run, ""},
      // Experimental options refused without it, in a fixed order.
      {{"--shuffle-seed", "1", "--force-run-in-process"}, {}, K::Error, "The \"force-run-in-process\" flag" + nightly},
      {{"--fail-fast", "--exclude-should-panic"}, {}, K::Error, "The \"exclude-should-panic\" flag" + nightly},
      {{"--shuffle", "--fail-fast"}, {}, K::Error, "The \"fail-fast\" flag" + nightly},
      {{"--ensure-time", "--report-time"}, {}, K::Error, "The \"report-time\" flag" + nightly},
      {{"--shuffle", "--ensure-time"}, {}, K::Error, "The \"ensure-time\" flag" + nightly},
      {{"--shuffle-seed=1", "--shuffle"}, {}, K::Error, "The \"shuffle\" flag" + nightly},
      {{"--shuffle-seed=1"}, {}, K::Error, "The \"shuffle-seed\" option" + nightly},
      {{"--format", "json"}, {}, K::Error, "The \"json\" format" + nightly},
      {{"--format=junit"}, kUnstable, K::Error, "The \"junit\" format" + nightly},
      // Values.
      {{"--test-threads", "0"}, {}, K::Error, "argument for --test-threads must not be 0"},
      {{"--test-threads", "+0"}, {}, K::Error, "argument for --test-threads must not be 0"},
      {{"--test-threads", "-1"},
       {},
       K::Error,
       "argument for --test-threads must be a number > 0 (error: invalid digit found in string)"},
      {{"--test-threads", "--exact"},
       {},
       K::Error,
       "argument for --test-threads must be a number > 0 (error: invalid digit found in string)"},
      {{"--test-threads="},
       {},
       K::Error,
       "argument for --test-threads must be a number > 0 (error: cannot parse integer from empty string)"},
      {{"--test-threads", "99999999999999999999"},
       {},
       K::Error,
       "argument for --test-threads must be a number > 0 (error: number too large to fit in target type)"},
      {{"-Zunstable-options", "--shuffle-seed", "x"},
       kUnstable,
       K::Error,
       "argument for --shuffle-seed must be a number (error: invalid digit found in string)"},
      {{"-Zunstable-options", "--shuffle-seed", "18446744073709551616"},
       kUnstable,
       K::Error,
       "argument for --shuffle-seed must be a number (error: number too large to fit in target type)"},
      {{"--include-ignored", "--ignored"},
       {},
       K::Error,
       "the options --include-ignored and --ignored are mutually exclusive"},
      {{"--color", "sometimes"}, {}, K::Error, "argument for --color must be auto, always, or never (was sometimes)"},
      {{"--color="}, {}, K::Error, "argument for --color must be auto, always, or never (was )"},
      {{"--format", "Pretty"}, {}, K::Error, "argument for --format must be pretty, terse, json or junit (was Pretty)"},
      // Steps run in order: the first failing one gives the message.
      {{"--include-ignored", "--ignored", "--test-threads", "0", "--color", "x"},
       {},
       K::Error,
       "the options --include-ignored and --ignored are mutually exclusive"},
      {{"--test-threads", "0", "--color", "x", "--format", "x"},
       {},
       K::Error,
       "argument for --test-threads must not be 0"},
      {{"--color", "x", "--format", "x"}, {}, K::Error, "argument for --color must be auto, always, or never (was x)"},
      // Fatal environment values.
      {{"-Zunstable-options"},
       with(kUnstable, {{"VRK_TEST_SHUFFLE_SEED", "-3"}}),
       K::Fatal,
       "VRK_TEST_SHUFFLE_SEED is `-3`, should be a number."},
      {{"-Zunstable-options", "--report-time"},
       with(kUnstable, {{"VRK_TEST_TIME_UNIT", "500"}}),
       K::Fatal,
       "Duration variable VRK_TEST_TIME_UNIT expected to have 2 numbers separated by comma, but got 500"},
      {{"-Zunstable-options", "--ensure-time"},
       with(kUnstable, {{"VRK_TEST_TIME_INTEGRATION", "500,2s"}}),
       K::Fatal,
       "Duration value in variable VRK_TEST_TIME_INTEGRATION is expected to be a number, but got 2s"},
      {{"-Zunstable-options", "--ensure-time"},
       with(kUnstable, {{"VRK_TEST_TIME_DOCTEST", " 5,10"}}),
       K::Fatal,
       "Duration value in variable VRK_TEST_TIME_DOCTEST is expected to be a number, but got  5"},
      {{"-Zunstable-options", "--report-time"},
       with(kUnstable, {{"VRK_TEST_TIME_UNIT", "1,2,3"}}),
       K::Fatal,
       "Duration value in variable VRK_TEST_TIME_UNIT is expected to be a number, but got 2,3"},
      {{"-Zunstable-options", "--report-time"},
       with(kUnstable, {{"VRK_TEST_TIME_UNIT", ","}}),
       K::Fatal,
       "Duration value in variable VRK_TEST_TIME_UNIT is expected to be a number, but got "},
      {{"-Zunstable-options", "--report-time"},
       with(kUnstable, {{"VRK_TEST_TIME_UNIT", "200,100"}}),
       K::Fatal,
       "Test execution warn time should be less or equal to the critical time"},
      // A fatal threshold comes before later interpretation errors.
      {{"-Zunstable-options", "--report-time", "--ignored", "--include-ignored"},
       with(kUnstable, {{"VRK_TEST_TIME_UNIT", "x"}}),
       K::Fatal,
       "Duration variable VRK_TEST_TIME_UNIT expected to have 2 numbers separated by comma, but got x"},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(join(c.args));
    ParseOutcome outcome = parse(c.args, c.env);
    // These are non-fatal checks, so one wrong row doesn't hide the results of the rows after it.
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.text, c.text);
    // No row passes "--logfile", so a warning here would be unexpected for any kind of outcome.
    EXPECT_EQ(outcome.warning, "");
  }
}

TEST(ParseSettings, HelpIsGivenOnlyWhenParsingSucceeds) {
  // Zero threads and the json format without the experimental switch are both errors elsewhere in
  // these tests. Help still wins, because the values are interpreted only after the help request
  // has been answered.
  ParseOutcome help = parse({"--list", "-h", "--test-threads", "0", "--format", "json"});
  ASSERT_EQ(help.kind, ParseOutcome::Kind::Help);
  // The path is the one that parse puts in front of the arguments, so this also checks that the
  // program name reaches the help text.
  EXPECT_EQ(help.text, help_text("target/debug/hardware_e2e"));
  // The short form is also recognised inside a cluster, after another flag.
  EXPECT_EQ(parse({"-qh"}).kind, ParseOutcome::Kind::Help);
  // A missing value is a grammar error, and those come before help.
  EXPECT_EQ(parse({"--help", "--test-threads"}).kind, ParseOutcome::Kind::Error);
  // -- ends options, so a later --help is a filter.
  EXPECT_EQ(parse({"--", "--help"}).kind, ParseOutcome::Kind::Run);
}

TEST(ParseSettings, EnvironmentIsReadOnlyWhereItMatters) {
  std::vector<std::string> asked;
  // Acts as an empty environment that notes each name it is asked for. The names are copied into
  // strings because a view need not stay valid after the call.
  EnvLookup recording = [&asked](std::string_view name) -> std::optional<std::string> {
    asked.emplace_back(name);
    return std::nullopt;
  };
  // These calls bypass parse so that the recording lookup can be passed in, and must therefore
  // supply the program name themselves.
  std::vector<std::string> args = {"prog", "--no-capture"};
  ASSERT_EQ(parse_settings(args, recording).kind, ParseOutcome::Kind::Run);
  // The flag already settles the capture question, so its variable is not read.
  EXPECT_TRUE(asked.empty()) << join(asked);

  ASSERT_EQ(parse_settings(std::vector<std::string>{"prog"}, recording).kind, ParseOutcome::Kind::Run);
  // The list was empty before this call, so the whole of it can be compared. Only the capture
  // variable is asked for: bootstrap, shuffle and threshold variables are left alone while the
  // options that need them are absent.
  EXPECT_EQ(asked, std::vector<std::string>{"VRK_TEST_NOCAPTURE"});
}

TEST(EngineSettings, ShardAndFilesComeFromTheEnvironment) {
  Settings settings;
  // Index 3 is the highest one allowed with 4 shards, as indexes start at 0; the plus sign checks
  // that the total is read like the command-line numbers.
  const Env env = {{"TEST_TOTAL_SHARDS", "+4"},
                   {"TEST_SHARD_INDEX", "3"},
                   {"TEST_SHARD_STATUS_FILE", "/tmp/status"},
                   {"XML_OUTPUT_FILE", "/tmp/report.xml"},
                   {"TEST_PREMATURE_EXIT_FILE", "/tmp/premature"}};
  ASSERT_TRUE(read_engine_settings(settings, env_of(env)).ok());
  // Stops the test before the shard is dereferenced below.
  ASSERT_TRUE(settings.shard.has_value());
  EXPECT_EQ(settings.shard->index, 3u);
  EXPECT_EQ(settings.shard->total, 4u);
  EXPECT_EQ(settings.shard_status_file, "/tmp/status");
  EXPECT_EQ(settings.xml_output_file, "/tmp/report.xml");
  EXPECT_EQ(settings.premature_exit_file, "/tmp/premature");

  // With none of the variables set, reading succeeds and leaves all four settings empty; sharding
  // is optional, not an error when absent.
  Settings none;
  ASSERT_TRUE(read_engine_settings(none, env_of({})).ok());
  EXPECT_FALSE(none.shard || none.shard_status_file || none.xml_output_file || none.premature_exit_file);
}

TEST(EngineSettings, UnusableShardsNameTheVariable) {
  // The two shard variables must be set together, the total must be at least 1, and the index must
  // be below it, so index 4 of 4 is refused. The last row is one more than the largest unsigned
  // 64-bit number and must not wrap to 0 or be cut short.
  const struct {
    Env env;
    const char* message;
  } cases[] = {
      {{{"TEST_TOTAL_SHARDS", "4"}}, "TEST_TOTAL_SHARDS is `4`, but TEST_SHARD_INDEX is not set."},
      {{{"TEST_SHARD_INDEX", "0"}}, "TEST_SHARD_INDEX is `0`, but TEST_TOTAL_SHARDS is not set."},
      {{{"TEST_TOTAL_SHARDS", "four"}, {"TEST_SHARD_INDEX", "0"}},
       "TEST_TOTAL_SHARDS is `four`, should be a positive integer."},
      {{{"TEST_TOTAL_SHARDS", "0"}, {"TEST_SHARD_INDEX", "0"}},
       "TEST_TOTAL_SHARDS is `0`, should be a positive integer."},
      {{{"TEST_TOTAL_SHARDS", ""}, {"TEST_SHARD_INDEX", "0"}},
       "TEST_TOTAL_SHARDS is ``, should be a positive integer."},
      {{{"TEST_TOTAL_SHARDS", "4"}, {"TEST_SHARD_INDEX", "-1"}}, "TEST_SHARD_INDEX is `-1`, should be a number."},
      {{{"TEST_TOTAL_SHARDS", "4"}, {"TEST_SHARD_INDEX", " 1"}}, "TEST_SHARD_INDEX is ` 1`, should be a number."},
      {{{"TEST_TOTAL_SHARDS", "4"}, {"TEST_SHARD_INDEX", "4"}},
       "TEST_SHARD_INDEX is `4`, should be below TEST_TOTAL_SHARDS (4)."},
      {{{"TEST_TOTAL_SHARDS", "18446744073709551616"}, {"TEST_SHARD_INDEX", "0"}},
       "TEST_TOTAL_SHARDS is `18446744073709551616`, should be a positive integer."},
  };
  for (const auto& c : cases) {
    // A new object for each row, so nothing read for an earlier row can carry over.
    Settings settings;
    const auto read = read_engine_settings(settings, env_of(c.env));
    // The error may be taken only from a failed result; if the row is wrongly accepted, the
    // expected message tells which one it was.
    ASSERT_FALSE(read.ok()) << c.message;
    EXPECT_EQ(read.error(), c.message);
  }
}

std::string read_golden(const std::string& name) {
  // Looks below the working directory first and then below the source root fixed at build time, so
  // the test can run from either place. When both hold the file, the copy under the working
  // directory is used.
  for (const std::string& root : {std::string("."), std::string(VRK_SOURCE_ROOT)}) {
    const std::string path = root + "/crates/vrk-harness/tests/golden/" + name;
    if (std::filesystem::exists(path)) return vrk::testing::file_text(path);
  }
  // Records the failure without leaving the function, which has to return a string; the caller's
  // comparison then fails against an empty text as well.
  ADD_FAILURE() << "golden file " << name << " not found";
  return {};
}

// The golden copy contains this program path in its usage line, so the argument and the file must
// change together, as must the file and any option text.
TEST(HelpText, MatchesGoldenCopy) { EXPECT_EQ(help_text("target/debug/hardware_e2e"), read_golden("help.txt")); }

TEST(HelpText, UsageLineCarriesProgramPathUnchanged) {
  // The path has a space and a leading "./" to show that it is neither quoted nor shortened; the
  // second case does the same for a name made only of dots.
  EXPECT_TRUE(help_text("./odd path/x").starts_with("Usage: ./odd path/x [OPTIONS] [FILTERS...]\n\nOptions:\n"));
  EXPECT_TRUE(help_text("...").starts_with("Usage: ... [OPTIONS] [FILTERS...]\n"));
}

}  // namespace
}  // namespace vrk::harness
