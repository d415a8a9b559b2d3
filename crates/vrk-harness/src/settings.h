// The run settings record, filled from the command line and the environment
// by parse_settings (cli.cpp) and read by the run loop and every report.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vrk/base/environment.h"
#include "vrk/base/number.h"
#include "vrk/harness.h"

namespace vrk::harness {

// Names of the harness's environment settings.
inline constexpr std::string_view kEnvThreads = "VRK_TEST_THREADS";
inline constexpr std::string_view kEnvNoCapture = "VRK_TEST_NOCAPTURE";
inline constexpr std::string_view kEnvShuffle = "VRK_TEST_SHUFFLE";
inline constexpr std::string_view kEnvShuffleSeed = "VRK_TEST_SHUFFLE_SEED";
inline constexpr std::string_view kEnvTimeUnit = "VRK_TEST_TIME_UNIT";
inline constexpr std::string_view kEnvTimeIntegration = "VRK_TEST_TIME_INTEGRATION";
inline constexpr std::string_view kEnvTimeDocTest = "VRK_TEST_TIME_DOCTEST";
inline constexpr std::string_view kEnvBootstrap = "VRK_TEST_BOOTSTRAP";
inline constexpr std::string_view kEnvMinStack = "VRK_TEST_MIN_STACK";
inline constexpr std::string_view kEnvBacktrace = "VRK_BACKTRACE";
// The settings a test engine (a build system, a CI fan-out) hands its test
// programs. None of them changes the console output.
inline constexpr std::string_view kEnvTotalShards = "TEST_TOTAL_SHARDS";
inline constexpr std::string_view kEnvShardIndex = "TEST_SHARD_INDEX";
inline constexpr std::string_view kEnvShardStatusFile = "TEST_SHARD_STATUS_FILE";
inline constexpr std::string_view kEnvXmlOutputFile = "XML_OUTPUT_FILE";
inline constexpr std::string_view kEnvPrematureExitFile = "TEST_PREMATURE_EXIT_FILE";

enum class ColorConfig : std::uint8_t { Auto, Always, Never };
enum class OutputFormat : std::uint8_t { Pretty, Terse, Json, Junit };
enum class RunIgnored : std::uint8_t { No, Include, Only };

struct TimeThreshold {
  std::chrono::milliseconds warn;
  std::chrono::milliseconds critical;
};

struct TimeOptions {
  bool error_on_excess = false;
  TimeThreshold unit{std::chrono::milliseconds(50), std::chrono::milliseconds(100)};
  TimeThreshold integration{std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};
  TimeThreshold doctest{std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};

  // The pair for a test kind; unknown kinds have a fixed 60 s / 120 s pair.
  TimeThreshold for_kind(TestKind kind) const;
  bool is_warn(TestKind kind, std::chrono::nanoseconds time) const { return time >= for_kind(kind).warn; }
  bool is_critical(TestKind kind, std::chrono::nanoseconds time) const { return time >= for_kind(kind).critical; }
};

// One of `total` shards: the selected test at position p belongs to shard
// p mod total.
struct Shard {
  std::uint64_t index = 0;
  std::uint64_t total = 1;  // above `index`
};

struct Settings {
  bool list = false;
  std::vector<std::string> filters;
  bool filter_exact = false;
  std::vector<std::string> skip;
  bool force_run_in_process = false;
  bool exclude_should_panic = false;
  RunIgnored run_ignored = RunIgnored::No;
  bool run_tests = true;
  bool bench_benchmarks = false;
  std::optional<std::string> logfile;
  bool nocapture = false;
  ColorConfig color = ColorConfig::Auto;
  OutputFormat format = OutputFormat::Pretty;
  bool show_output = false;
  bool shuffle = false;
  std::optional<std::uint64_t> shuffle_seed;
  std::optional<std::size_t> test_threads;
  std::optional<TimeOptions> time_options;
  bool fail_fast = false;
  std::optional<Shard> shard;
  std::optional<std::string> shard_status_file;    // touched before a run
  std::optional<std::string> xml_output_file;      // the JUnit document of a run
  std::optional<std::string> premature_exit_file;  // present while a run is on
};

// Reads an environment setting; nullopt when unset. Injected so that tests
// need not touch the process environment.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// Lookups in `env`, which must outlive the lookup.
EnvLookup lookup_in(const base::Environment& env);

struct ParseOutcome {
  enum class Kind : std::uint8_t {
    Run,    // `settings` holds the run settings
    Help,   // `text` holds the help text to write to standard output
    Error,  // `text` holds the one-line message ("error: " is not part of it)
    Fatal,  // `text` holds the message of a fatal environment value; the
            // caller writes a failure report of the main thread and exits 101
  };
  Kind kind = Kind::Run;
  Settings settings;
  std::string text;
  // Written to standard error before anything else happens (the deprecated
  // log file warning), also on a Run outcome.
  std::string warning;
};

// Parses the process arguments (the program path first) and the harness's
// environment settings. Never prints and never exits.
ParseOutcome parse_settings(std::span<const std::string> args, const EnvLookup& env);

// Adds what a test engine hands over through its environment settings (the
// shard, the report file, the marker files) to `settings`. Read apart from
// the command line, and only for a run or a listing. An error is the message
// of an unusable shard setting, naming the variable, for a failure report of
// the main thread.
Result<void, std::string> read_engine_settings(Settings& settings, const EnvLookup& env);

// The help text for a program path ("..." when there is none).
std::string help_text(std::string_view program);

// Every number the harness reads, from arguments or settings: an unsigned
// decimal with an optional leading "+"; describe(error) gives the message.
inline Result<std::uint64_t, base::NumberError> parse_setting_number(std::string_view text) {
  return base::parse_u64(text, base::Radix::Decimal, base::Plus::Allowed);
}

}  // namespace vrk::harness
