// The harness command line: turns the process arguments and the harness's
// environment settings into a Settings record, and builds the help text from
// the same option table. Pure functions, called from the main thread before
// any test thread exists.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings.h"
#include "vrk/base/utf8.h"

namespace vrk::harness {
namespace {

// parse_settings casts the parsed --test-threads number to std::size_t after refusing 0. With a
// 32-bit size_t, 4294967296 would pass that check and then be cut down to 0.
static_assert(sizeof(std::size_t) >= sizeof(std::uint64_t), "thread counts are read as 64-bit numbers");

// The kind decides how match_arguments reads an option. A Flag refuses an argument and records an
// empty string, a Value needs one argument, and a List needs one too but is exempt from the
// given-more-than-once check.
enum class OptionKind : std::uint8_t { Flag, Value, List };

// Which option an OptionSpec is; the table below gives them in help order.
enum class Opt : std::uint8_t {
  IncludeIgnored,
  Ignored,
  ForceRunInProcess,
  ExcludeShouldPanic,
  Test,
  Bench,
  List,
  FailFast,
  Help,
  Logfile,
  NoCapture,
  TestThreads,
  Skip,
  Quiet,
  Exact,
  Color,
  Format,
  ShowOutput,
  Unstable,
  ReportTime,
  EnsureTime,
  Shuffle,
  ShuffleSeed,
  // A second spelling with a slot of its own, so --no-capture and --nocapture together do not
  // count as a repetition; parse_settings accepts either one.
  NoCaptureHidden,
  // Not an option: it sizes kOptions, so it must stay last.
  Count,
};

// One table row drives the parsing, the error messages and the help text alike. The views point at
// string literals, which lets the whole table be constexpr.
struct OptionSpec {
  Opt id;
  std::string_view long_name;  // empty when the option has only a letter
  char short_name;             // '\0' when the option has only a long name
  std::string_view hint;       // shown after the name for value options
  OptionKind kind;
  bool experimental;  // refused unless -Z unstable-options is on
  bool hidden;        // accepted but left out of the help text
  std::string_view description;
};

constexpr std::string_view kColorHelp =
    "Configure coloring of output:\n"
    "  auto   = colorize if stdout is a tty and tests are run on serially (default);\n"
    "  always = always colorize output;\n"
    "  never  = never colorize output;";

constexpr std::string_view kFormatHelp =
    "Configure formatting of output:\n"
    "  pretty = Print verbose output;\n"
    "  terse  = Display one character per test;\n"
    "  json   = Output a json document;\n"
    "  junit  = Output a JUnit document";

constexpr std::string_view kUnstableHelp =
    "Enable nightly-only flags:\n"
    "  unstable-options = Allow use of experimental features";

constexpr std::string_view kReportTimeHelp =
    "Show execution time of each test.\n"
    "\n"
    "Threshold values for colorized output can be configured via\n"
    "`VRK_TEST_TIME_UNIT`, `VRK_TEST_TIME_INTEGRATION` and\n"
    "`VRK_TEST_TIME_DOCTEST` environment variables.\n"
    "\n"
    "Expected format of environment variable is `VARIABLE=WARN_TIME,CRITICAL_TIME`.\n"
    "Durations must be specified in milliseconds, e.g. `500,2000` means that the warn time\n"
    "is 0.5 seconds, and the critical time is 2 seconds.\n"
    "\n"
    "Not available for --format=terse";

constexpr std::string_view kEnsureTimeHelp =
    "Treat excess of the test execution time limit as error.\n"
    "\n"
    "Threshold values for this option can be configured via\n"
    "`VRK_TEST_TIME_UNIT`, `VRK_TEST_TIME_INTEGRATION` and\n"
    "`VRK_TEST_TIME_DOCTEST` environment variables.\n"
    "\n"
    "Expected format of environment variable is `VARIABLE=WARN_TIME,CRITICAL_TIME`.\n"
    "\n"
    "`CRITICAL_TIME` here means the limit that should not be exceeded by test.";

constexpr OptionKind kFlag = OptionKind::Flag;
constexpr OptionKind kValue = OptionKind::Value;
constexpr OptionKind kList = OptionKind::List;

// Indexed by Opt; the order is the help order and the order of the
// given-more-than-once check.
constexpr std::array<OptionSpec, static_cast<std::size_t>(Opt::Count)> kOptions{{
    {Opt::IncludeIgnored, "include-ignored", 0, "", kFlag, false, false, "Run ignored and not ignored tests"},
    {Opt::Ignored, "ignored", 0, "", kFlag, false, false, "Run only ignored tests"},
    {Opt::ForceRunInProcess, "force-run-in-process", 0, "", kFlag, true, false,
     "Forces tests to run inside the harness process even when an abort ends the whole process"},
    {Opt::ExcludeShouldPanic, "exclude-should-panic", 0, "", kFlag, true, false,
     "Excludes tests marked as expected to fail"},
    {Opt::Test, "test", 0, "", kFlag, false, false, "Run tests and not benchmarks"},
    {Opt::Bench, "bench", 0, "", kFlag, false, false, "Run benchmarks instead of tests"},
    {Opt::List, "list", 0, "", kFlag, false, false, "List all tests and benchmarks"},
    {Opt::FailFast, "fail-fast", 0, "", kFlag, true, false, "Don't start new tests after the first failure"},
    {Opt::Help, "help", 'h', "", kFlag, false, false, "Display this message"},
    {Opt::Logfile, "logfile", 0, "PATH", kValue, false, false, "Write logs to the specified file (deprecated)"},
    {Opt::NoCapture, "no-capture", 0, "", kFlag, false, false,
     "don't capture stdout/stderr of each task, allow printing directly"},
    {Opt::TestThreads, "test-threads", 0, "n_threads", kValue, false, false,
     "Number of threads used for running tests in parallel"},
    {Opt::Skip, "skip", 0, "FILTER", kList, false, false,
     "Skip tests whose names contain FILTER (this flag can be used multiple times)"},
    {Opt::Quiet, "quiet", 'q', "", kFlag, false, false,
     "Display one character per test instead of one line. Alias to --format=terse"},
    {Opt::Exact, "exact", 0, "", kFlag, false, false, "Exactly match filters rather than by substring"},
    {Opt::Color, "color", 0, "auto|always|never", kValue, false, false, kColorHelp},
    {Opt::Format, "format", 0, "pretty|terse|json|junit", kValue, false, false, kFormatHelp},
    {Opt::ShowOutput, "show-output", 0, "", kFlag, false, false, "Show captured stdout of successful tests"},
    {Opt::Unstable, "", 'Z', "unstable-options", kValue, false, false, kUnstableHelp},
    {Opt::ReportTime, "report-time", 0, "", kFlag, true, false, kReportTimeHelp},
    {Opt::EnsureTime, "ensure-time", 0, "", kFlag, true, false, kEnsureTimeHelp},
    {Opt::Shuffle, "shuffle", 0, "", kFlag, true, false, "Run tests in random order"},
    {Opt::ShuffleSeed, "shuffle-seed", 0, "SEED", kValue, true, false,
     "Run tests in random order; seed the random number generator with SEED"},
    {Opt::NoCaptureHidden, "nocapture", 0, "", kFlag, false, true, ""},
}};

// Matches is indexed by Opt while the loops walk kOptions by position, so both orders must agree.
// Swapped rows stop the build. So does a new Opt without a row: the array's last element is then
// zero-filled, its id reads as IncludeIgnored, and that does not equal its index.
constexpr bool table_is_indexed_by_id() {
  for (std::size_t i = 0; i < kOptions.size(); ++i) {
    if (static_cast<std::size_t>(kOptions[i].id) != i) return false;
  }
  return true;
}
static_assert(table_is_indexed_by_id());

// The name an error message uses: the long name, or the letter when the
// option has none.
std::string display_name(const OptionSpec& option) {
  if (!option.long_name.empty()) return std::string(option.long_name);
  return std::string(1, option.short_name);
}

// Matches the whole name only; abbreviations are not found. The empty-name test matters for an
// argument such as "--=x", whose name part is empty and would otherwise match the row of -Z, which
// has no long name.
const OptionSpec* find_long(std::string_view name) {
  for (const OptionSpec& option : kOptions) {
    if (!option.long_name.empty() && option.long_name == name) return &option;
  }
  return nullptr;
}

// Rows without a letter hold '\0', so the first test keeps a zero byte inside an argument from
// matching one of them.
const OptionSpec* find_short(char letter) {
  for (const OptionSpec& option : kOptions) {
    if (option.short_name != 0 && option.short_name == letter) return &option;
  }
  return nullptr;
}

// What the arguments said, before any meaning is given to it.
struct Matches {
  // Flags push an empty string, so a non-empty vector means that the option was given, whatever
  // its kind.
  std::array<std::vector<std::string>, kOptions.size()> values;  // one entry per occurrence
  std::vector<std::string> filters;

  bool has(Opt id) const { return !values[static_cast<std::size_t>(id)].empty(); }
  const std::vector<std::string>& all(Opt id) const { return values[static_cast<std::size_t>(id)]; }
  // Returns a copy of the first occurrence. For a Value option it is also the only one, because
  // match_arguments has refused repetitions by the time it hands out a Matches.
  std::optional<std::string> value(Opt id) const {
    if (!has(id)) return std::nullopt;
    return all(id).front();
  }
};

// Splits the arguments into options and filters without judging the values. Index 0 is the program
// name and is skipped, so an empty span yields an empty Matches. Unknown options and missing
// arguments end the scan at once, while repetitions are looked for only after it.
Result<Matches, std::string> match_arguments(std::span<const std::string> args) {
  Matches matches;
  bool options_ended = false;
  auto record = [&](const OptionSpec& option, std::string value) {
    matches.values[static_cast<std::size_t>(option.id)].push_back(std::move(value));
  };
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument and a lone "-" are filters. The size test also guarantees that arg[1],
    // read further down, exists.
    if (options_ended || arg.size() < 2 || arg[0] != '-') {
      matches.filters.push_back(arg);
      continue;
    }
    // Only the first "--" is dropped. A later one comes after options_ended is set and becomes a
    // filter like the rest.
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    if (arg[1] == '-') {
      std::string_view body = std::string_view(arg).substr(2);
      // Only the first '=' separates: "--skip=a=b" records "a=b" for skip. Without one, equals is
      // npos and substr(0, npos) takes the whole body as the name.
      std::size_t equals = body.find('=');
      std::string_view name = body.substr(0, equals);
      const OptionSpec* option = find_long(name);
      if (option == nullptr) return err("Unrecognized option: '" + std::string(name) + "'");
      if (option->kind == OptionKind::Flag) {
        if (equals != std::string_view::npos) {
          return err("Option '" + display_name(*option) + "' does not take an argument");
        }
        record(*option, {});
      } else if (equals != std::string_view::npos) {
        record(*option, std::string(body.substr(equals + 1)));
      } else if (i + 1 < args.size()) {
        // The next argument is taken whatever it looks like: "--skip --exact" skips names
        // containing "--exact" and does not turn on exact matching. Advancing i keeps the outer
        // loop from reading it a second time.
        record(*option, args[++i]);
      } else {
        return err("Argument to option '" + display_name(*option) + "' missing");
      }
      continue;
    }
    // Letters can be joined. "-qh" records quiet and help; "-qZunstable-options" records quiet and
    // then gives the rest of the argument to Z.
    for (std::size_t j = 1; j < arg.size(); ++j) {
      const OptionSpec* option = find_short(arg[j]);
      if (option == nullptr) return err("Unrecognized option: '" + std::string(1, arg[j]) + "'");
      if (option->kind == OptionKind::Flag) {
        record(*option, {});
        continue;
      }
      if (j + 1 < arg.size()) {
        // An '=' is not stripped after a letter: "-Z=unstable-options" records
        // "=unstable-options", which differs from the one value parse_settings accepts.
        record(*option, arg.substr(j + 1));
      } else if (i + 1 < args.size()) {
        record(*option, args[++i]);
      } else {
        return err("Argument to option '" + display_name(*option) + "' missing");
      }
      // The value used up the rest of this argument, so its remaining characters must not be read
      // as letters.
      break;
    }
  }
  // Only after every argument is read, so that a later unknown option wins
  // over an earlier repetition.
  for (const OptionSpec& option : kOptions) {
    // Flags are checked too, and both spellings of an option share a slot: "-q --quiet" is refused
    // as 'quiet' given more than once. With several repeated options, the message names the one
    // that stands first in the table.
    if (option.kind != OptionKind::List && matches.all(option.id).size() > 1) {
      return err("Option '" + display_name(option) + "' given more than once");
    }
  }
  return matches;
}

// A threshold or shard setting that cannot be used is fatal rather than an
// error outcome.
struct Fatal {
  // Having its own type keeps these messages apart from the plain strings of ordinary errors;
  // parse_settings turns them into a Fatal outcome.
  std::string message;
};

// Thresholds are compared against nanosecond durations, so a count past what
// nanoseconds can hold is held at that bound instead of wrapping negative
// (which would put every test over its limit).
std::chrono::milliseconds clamp_millis(std::uint64_t count) {
  using std::chrono::duration_cast;
  // With a 64-bit nanosecond count this is 9223372036854 ms. The cast rounds down, so converting
  // the bound back to nanoseconds still fits.
  constexpr auto kMax =
      static_cast<std::uint64_t>(duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max()).count());
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(count, kMax)));
}

// Has three results: an empty optional when the variable is unset, a threshold when it is well
// formed, and Fatal otherwise. Callers must test the Result first and the optional inside it
// second.
Result<std::optional<TimeThreshold>, Fatal> read_threshold(std::string_view name, const EnvLookup& env) {
  std::optional<std::string> text = env(name);
  if (!text) return std::optional<TimeThreshold>{};
  // The split is at the first comma, so "1,2,3" leaves "2,3" as the second part for the number
  // parser.
  std::size_t comma = text->find(',');
  if (comma == std::string::npos) {
    return err(Fatal{"Duration variable " + std::string(name) +
                     " expected to have 2 numbers separated by comma, but got " + *text});
  }
  // Both parts are views into text, which has to stay unchanged until they are parsed; the error
  // message copies what it quotes.
  std::array<std::string_view, 2> parts{std::string_view(*text).substr(0, comma),
                                        std::string_view(*text).substr(comma + 1)};
  std::array<std::uint64_t, 2> millis{};
  for (std::size_t k = 0; k < parts.size(); ++k) {
    auto number = parse_setting_number(parts[k]);
    if (!number) {
      return err(Fatal{"Duration value in variable " + std::string(name) + " is expected to be a number, but got " +
                       std::string(parts[k])});
    }
    millis[k] = *number;
  }
  // Equal times are accepted, as in "500,500". The comparison uses the counts as given, before
  // clamping, since two counts beyond the bound would become equal and hide a wrong order.
  if (millis[1] < millis[0]) return err(Fatal{"Test execution warn time should be less or equal to the critical time"});
  return std::optional<TimeThreshold>{TimeThreshold{clamp_millis(millis[0]), clamp_millis(millis[1])}};
}

// Starts from the defaults of TimeOptions and replaces only the thresholds whose variable is set.
// The variables are read in the order unit, integration, doctest, and the first bad one ends the
// reading.
Result<TimeOptions, Fatal> read_time_options(bool error_on_excess, const EnvLookup& env) {
  TimeOptions options;
  options.error_on_excess = error_on_excess;
  // The pointers lead into the local options, so each store below changes the record that is
  // returned.
  std::array<std::pair<std::string_view, TimeThreshold*>, 3> settings{{
      {kEnvTimeUnit, &options.unit},
      {kEnvTimeIntegration, &options.integration},
      {kEnvTimeDocTest, &options.doctest},
  }};
  for (auto& [name, threshold] : settings) {
    auto read = read_threshold(name, env);
    if (!read) return err(std::move(read.error()));
    // The first star reaches the optional, which is empty for an unset variable and leaves the
    // default in place; the second reaches the threshold.
    if (*read) *threshold = **read;
  }
  return options;
}

// The shard from TEST_TOTAL_SHARDS and TEST_SHARD_INDEX: none when neither
// is set; a message naming the variable when they cannot be used together.
Result<std::optional<Shard>, Fatal> read_shard(const EnvLookup& env) {
  const std::optional<std::string> total_text = env(kEnvTotalShards);
  const std::optional<std::string> index_text = env(kEnvShardIndex);
  if (!total_text && !index_text) return std::optional<Shard>{};
  const auto named = [](std::string_view name, const std::string& value) {
    return std::string(name) + " is `" + value + "`";
  };
  // Half a pair is an error and not a run without shards, because a run that ignored it would
  // execute the whole catalogue.
  if (!index_text) {
    return err(Fatal{named(kEnvTotalShards, *total_text) + ", but " + std::string(kEnvShardIndex) + " is not set."});
  }
  if (!total_text) {
    return err(Fatal{named(kEnvShardIndex, *index_text) + ", but " + std::string(kEnvTotalShards) + " is not set."});
  }
  const auto total = parse_setting_number(*total_text);
  // The total is checked before the index, so when both are bad the message names the total.
  // Refusing 0 here also means that the range check below compares against at least 1.
  if (!total || *total == 0) return err(Fatal{named(kEnvTotalShards, *total_text) + ", should be a positive integer."});
  const auto index = parse_setting_number(*index_text);
  if (!index) return err(Fatal{named(kEnvShardIndex, *index_text) + ", should be a number."});
  // The index counts from zero: a total of 3 accepts 0, 1 and 2 and refuses 3.
  if (*index >= *total) {
    return err(Fatal{named(kEnvShardIndex, *index_text) + ", should be below " + std::string(kEnvTotalShards) + " (" +
                     *total_text + ")."});
  }
  return std::optional<Shard>{Shard{*index, *total}};
}

constexpr std::string_view kNightlyOnly = " is only accepted on the nightly compiler with -Z unstable-options";

// Error and Fatal outcomes differ only in their kind; both carry the message in text and leave the
// settings at their defaults.
ParseOutcome error_outcome(std::string message) {
  ParseOutcome outcome;
  outcome.kind = ParseOutcome::Kind::Error;
  outcome.text = std::move(message);
  return outcome;
}

ParseOutcome fatal_outcome(std::string message) {
  ParseOutcome outcome;
  outcome.kind = ParseOutcome::Kind::Fatal;
  outcome.text = std::move(message);
  return outcome;
}

// Refills one description line into rows of at most kWidth characters.
void refill_line(std::string_view line, std::vector<std::string>& rows) {
  // Counted in bytes, which equals characters for the ASCII descriptions of the table. Together
  // with the 24-column indent of option_row, a full row ends at column 78.
  constexpr std::size_t kWidth = 54;
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  std::string row;
  std::size_t at = 0;
  while (true) {
    // Runs of blanks, leading ones included, are dropped between words. The aligned "  auto   =
    // colorize" of the color help therefore prints as "auto = colorize".
    std::size_t start = line.find_first_not_of(kBlank, at);
    if (start == std::string_view::npos) break;
    // The last word has no blank after it; find_first_of then returns npos, which is cut back to
    // the end of the line.
    std::size_t end = std::min(line.find_first_of(kBlank, start), line.size());
    std::string_view word = line.substr(start, end - start);
    at = end;
    if (row.empty()) {
      row = word;
    } else if (row.size() + 1 + word.size() <= kWidth) {
      // The 1 in the test above is this space. A row of 50 characters takes a word of 3, giving
      // 54, but not one of 4. A single word longer than the width is not broken and gets a row to
      // itself.
      row += ' ';
      row += word;
    } else {
      rows.push_back(std::move(row));
      row = word;
    }
  }
  // A blank line has no words and adds no row, so the empty lines inside the descriptions do not
  // show in the help.
  if (!row.empty()) rows.push_back(std::move(row));
}

// Builds the name column and sets the wrapped description beside it, or below it when the names
// are too wide. Options without a letter get four spaces in its place, which lines up the long
// names.
std::string option_row(const OptionSpec& option) {
  constexpr std::size_t kDescriptionColumn = 24;
  std::string row = "    ";
  if (option.short_name != 0) {
    row += '-';
    row += option.short_name;
    row += option.long_name.empty() ? " " : ", ";
  } else {
    row += "    ";
  }
  if (!option.long_name.empty()) {
    row += "--";
    row += option.long_name;
    row += ' ';
  }
  if (option.kind != OptionKind::Flag) row += option.hint;
  const std::string indent(kDescriptionColumn, ' ');
  // "    -h, --help " is 15 characters and is padded to 24; the -Z row reaches 23 and keeps a gap
  // of one space. "--include-ignored" with its margins comes to 26, so its description starts on
  // the next line.
  if (row.size() < kDescriptionColumn) {
    row.resize(kDescriptionColumn, ' ');
  } else {
    row += '\n';
    row += indent;
  }
  std::vector<std::string> rows;
  std::string_view description = option.description;
  std::size_t at = 0;
  // Each newline in the description forces a new row, and each piece is wrapped separately. The
  // last piece ends at size(), which moves at to size() + 1 and stops the loop. An empty
  // description makes one pass and adds nothing.
  while (at <= description.size()) {
    std::size_t end = std::min(description.find('\n', at), description.size());
    refill_line(description.substr(at, end - at), rows);
    at = end + 1;
  }
  // The first row continues the line already padded or indented above; only later rows need a line
  // break and indent of their own.
  for (std::size_t k = 0; k < rows.size(); ++k) {
    if (k > 0) {
      row += '\n';
      row += indent;
    }
    row += rows[k];
  }
  row += '\n';
  return row;
}

// Printed as it stands, without wrapping, so its line breaks are set by hand. Nothing in it is
// derived from kOptions: a change to an option it mentions needs an edit here as well.
constexpr std::string_view kHelpTrailer =
    "\n"
    "\n"
    "The FILTER string is tested against the name of all tests, and only those\n"
    "tests whose names contain the filter are run. Multiple filter strings may\n"
    "be passed, which will run all tests matching any of the filters.\n"
    "\n"
    "By default, all tests are run in parallel. This can be altered with the\n"
    "--test-threads flag when running tests (set it to 1).\n"
    "\n"
    "By default, the tests are run in alphabetical order. Use --shuffle to run\n"
    "the tests in random order. Pass the generated \"shuffle seed\" to\n"
    "--shuffle-seed to run the tests in the same order again. Note that\n"
    "--shuffle and --shuffle-seed do not affect whether the tests are run in\n"
    "parallel.\n"
    "\n"
    "All tests have their standard output and standard error captured by default.\n"
    "This can be overridden with the --no-capture flag or by setting VRK_TEST_NOCAPTURE to a value other than \"0\".\n"
    "Logging is not captured by default.\n"
    "\n"
    "Test Attributes:\n"
    "\n"
    "    .run = body         - A test: a function that takes no arguments and fails\n"
    "                          by throwing.\n"
    "    .bench = body       - A benchmark: a function that takes one argument, the\n"
    "                          benchmark control (Bencher&).\n"
    "    .expected_failure   - The test passes only if it fails: any() for any\n"
    "                          failure, containing(\"text\") for a failure whose\n"
    "                          message contains the text.\n"
    "    .ignore = true      - The test is not run unless --ignored or\n"
    "                          --include-ignored is given.\n";

}  // namespace

std::string help_text(std::string_view program) {
  std::string text = "Usage: ";
  text += program;
  text += " [OPTIONS] [FILTERS...]\n\nOptions:\n";
  for (const OptionSpec& option : kOptions) {
    if (!option.hidden) text += option_row(option);
  }
  text += kHelpTrailer;
  return text;
}

// The order of the checks is part of the behaviour, since the first one that fails supplies the
// message. Syntax comes first, then help, then -Z with the experimental options, then the values.
// Settings reach the caller only through the outcome at the end; an early return carries text
// alone.
ParseOutcome parse_settings(std::span<const std::string> args, const EnvLookup& env) {
  auto matched = match_arguments(args);
  if (!matched) return error_outcome(std::move(matched.error()));
  const Matches& m = *matched;

  // Help wins over bad values but not over bad syntax: "--help --color=purple" prints the help,
  // while "--help --bogus" is an error. No environment variable has been read at this point.
  if (m.has(Opt::Help)) {
    ParseOutcome outcome;
    outcome.kind = ParseOutcome::Kind::Help;
    outcome.text = help_text(args.empty() ? std::string_view("...") : std::string_view(args[0]));
    return outcome;
  }

  Settings s;

  bool unstable = false;
  if (m.has(Opt::Unstable)) {
    // A value that is not valid UTF-8 counts as no override at all.
    std::optional<std::string> bootstrap = env(kEnvBootstrap);
    // Beyond being valid UTF-8 the value is not looked at, so "0" enables -Z as well. This test
    // precedes the one on the option's own value, so a wrong -Z argument is reported as such only
    // when the override is present.
    if (!bootstrap || !base::is_utf8(*bootstrap)) {
      return error_outcome("the option `Z` is only accepted on the nightly compiler");
    }
    if (*m.value(Opt::Unstable) != "unstable-options") return error_outcome("Unrecognized option to `Z`");
    unstable = true;
  }

  if (!unstable) {
    // Table order puts the experimental flags before the one experimental
    // value option, which is the order they are refused in.
    for (const OptionSpec& option : kOptions) {
      // The message uses long_name directly, which works because the experimental rows all have
      // one. A letter-only experimental option would need display_name.
      if (option.experimental && m.has(option.id)) {
        const char* noun = option.kind == OptionKind::Flag ? "\" flag" : "\" option";
        return error_outcome("The \"" + std::string(option.long_name) + noun + std::string(kNightlyOnly));
      }
    }
  }
  s.force_run_in_process = m.has(Opt::ForceRunInProcess);
  s.exclude_should_panic = m.has(Opt::ExcludeShouldPanic);
  s.fail_fast = m.has(Opt::FailFast);

  // The threshold variables are read only when one of the two flags is given, so a malformed one
  // does not stop other runs. With --report-time alone, error_on_excess is false.
  if (m.has(Opt::ReportTime) || m.has(Opt::EnsureTime)) {
    auto time_options = read_time_options(m.has(Opt::EnsureTime), env);
    if (!time_options) return fatal_outcome(std::move(time_options.error().message));
    s.time_options = *time_options;
  }

  // The flag settles the matter without a look at the environment. The variable counts only under
  // -Z unstable-options, and then a value other than "0", even "false", turns shuffling on.
  if (m.has(Opt::Shuffle)) {
    s.shuffle = true;
  } else if (unstable) {
    std::optional<std::string> shuffle = env(kEnvShuffle);
    s.shuffle = shuffle && *shuffle != "0";
  }

  // A seed on the command line hides the variable, which is then not even parsed. A bad number is
  // an Error from the option but Fatal from the variable. Neither path changes s.shuffle.
  if (std::optional<std::string> seed = m.value(Opt::ShuffleSeed)) {
    auto number = parse_setting_number(*seed);
    if (!number) {
      return error_outcome(
          "argument for --shuffle-seed must be a number (error: " + std::string(base::describe(number.error())) + ")");
    }
    s.shuffle_seed = *number;
  } else if (unstable) {
    if (std::optional<std::string> text = env(kEnvShuffleSeed)) {
      auto number = parse_setting_number(*text);
      if (!number) return fatal_outcome(std::string(kEnvShuffleSeed) + " is `" + *text + "`, should be a number.");
      s.shuffle_seed = *number;
    }
  }

  bool quiet = m.has(Opt::Quiet);
  s.filter_exact = m.has(Opt::Exact);
  s.list = m.has(Opt::List);
  s.skip = m.all(Opt::Skip);
  s.bench_benchmarks = m.has(Opt::Bench);
  // Gives tests alone by default or with --test, benchmarks alone with --bench, and both when the
  // two flags are combined.
  s.run_tests = !m.has(Opt::Bench) || m.has(Opt::Test);

  s.logfile = m.value(Opt::Logfile);

  if (m.has(Opt::IncludeIgnored) && m.has(Opt::Ignored)) {
    return error_outcome("the options --include-ignored and --ignored are mutually exclusive");
  }
  s.run_ignored = m.has(Opt::IncludeIgnored) ? RunIgnored::Include
                  : m.has(Opt::Ignored)      ? RunIgnored::Only
                                             : RunIgnored::No;

  s.filters = m.filters;

  // Unlike the shuffle variables, this one is honoured without -Z. The value "0" keeps capture on.
  if (m.has(Opt::NoCapture) || m.has(Opt::NoCaptureHidden)) {
    s.nocapture = true;
  } else {
    std::optional<std::string> nocapture = env(kEnvNoCapture);
    s.nocapture = nocapture && *nocapture != "0";
  }

  if (std::optional<std::string> threads = m.value(Opt::TestThreads)) {
    auto number = parse_setting_number(*threads);
    if (!number) {
      return error_outcome("argument for --test-threads must be a number > 0 (error: " +
                           std::string(base::describe(number.error())) + ")");
    }
    // Zero parses as a valid number, so it needs a check and a message of its own.
    if (*number == 0) return error_outcome("argument for --test-threads must not be 0");
    s.test_threads = static_cast<std::size_t>(*number);
  }

  // The words must match exactly, in lower case. Without the option, the default in Settings
  // stands.
  if (std::optional<std::string> color = m.value(Opt::Color)) {
    if (*color == "auto") {
      s.color = ColorConfig::Auto;
    } else if (*color == "always") {
      s.color = ColorConfig::Always;
    } else if (*color == "never") {
      s.color = ColorConfig::Never;
    } else {
      return error_outcome("argument for --color must be auto, always, or never (was " + *color + ")");
    }
  }

  if (std::optional<std::string> format = m.value(Opt::Format)) {
    if (*format == "pretty") {
      s.format = OutputFormat::Pretty;
    } else if (*format == "terse") {
      s.format = OutputFormat::Terse;
    } else if (*format == "json" || *format == "junit") {
      // The format option itself is not experimental, so the table loop above lets it through;
      // only these two values need -Z, and that has to be checked here.
      if (!unstable) {
        return error_outcome("The \"" + *format + "\" format" + std::string(kNightlyOnly));
      }
      s.format = *format == "json" ? OutputFormat::Json : OutputFormat::Junit;
    } else {
      return error_outcome("argument for --format must be pretty, terse, json or junit (was " + *format + ")");
    }
  } else {
    // Quiet counts only when no format is given: "-q --format=pretty" prints the pretty format.
    s.format = quiet ? OutputFormat::Terse : OutputFormat::Pretty;
  }

  s.show_output = m.has(Opt::ShowOutput);

  ParseOutcome outcome;
  // Has to come before the move below, which may leave s.logfile without its value.
  if (s.logfile) outcome.warning = "warning: `--logfile` is deprecated";
  outcome.settings = std::move(s);
  return outcome;
}

// Adds the settings that come from the environment alone to an already parsed record. A bad shard
// pair returns before the first assignment, so settings is unchanged on failure. The file
// variables are stored as they are, without a check that the paths can be used; an unset one gives
// an empty optional.
Result<void, std::string> read_engine_settings(Settings& settings, const EnvLookup& env) {
  auto shard = read_shard(env);
  if (!shard) return err(std::move(shard.error().message));
  settings.shard = *shard;
  settings.shard_status_file = env(kEnvShardStatusFile);
  settings.xml_output_file = env(kEnvXmlOutputFile);
  settings.premature_exit_file = env(kEnvPrematureExitFile);
  return {};
}

}  // namespace vrk::harness
