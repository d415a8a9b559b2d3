// Fuzz target for the harness command line with its interpretation. The
// input is NUL-separated entries: the program path, the arguments, then,
// after an entry holding the single byte 0xff, environment entries
// "NAME=value" (set) or "NAME" (unset) over a fixed environment that turns
// the experimental options on. Single-threaded, as libFuzzer calls it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings.h"

namespace {

using namespace vrk::harness;

// Splits the input into arguments and an environment map, passes both to parse_settings and checks
// the outcome according to its kind. The parser sees the environment only through a lookup over
// that map, which also checks the names asked for. A broken rule prints its message and aborts,
// which libFuzzer records as a crash. Arguments and map are built anew for each input, so no state
// carries over.
void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "cli_fuzz: %s\n", what);
  std::abort();
}

constexpr std::string_view kEnvMarker = "\xff";

// The names the lookup accepts: a variable that parse_settings newly reads must be added here, or
// the target aborts.
constexpr std::string_view kHarnessNames[] = {
    kEnvThreads,         kEnvNoCapture,   kEnvShuffle,   kEnvShuffleSeed, kEnvTimeUnit,
    kEnvTimeIntegration, kEnvTimeDocTest, kEnvBootstrap, kEnvMinStack,    kEnvBacktrace,
};

bool is_harness_name(std::string_view name) {
  for (std::string_view known : kHarnessNames) {
    if (name == known) return true;
  }
  return false;
}

void check_threshold(const TimeThreshold& threshold) {
  check(threshold.warn.count() >= 0 && threshold.warn <= threshold.critical, "time threshold out of order");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  std::map<std::string, std::optional<std::string>, std::less<>> env{{std::string(kEnvBootstrap), "1"}};
  bool in_env = false;
  std::size_t start = 0;
  // With <=, an empty input or one ending in NUL still yields a last, empty entry: "a\0" gives "a"
  // and "". The final entry sets start to size + 1, which ends the loop.
  while (start <= input.size()) {
    const std::size_t nul = std::min(input.find('\0', start), input.size());
    const std::string_view entry = input.substr(start, nul - start);
    start = nul + 1;
    // Only the first marker switches over; a later one falls through and, having no '=', unsets a
    // variable of that name.
    if (!in_env && entry == kEnvMarker) {
      in_env = true;
    } else if (!in_env) {
      args.emplace_back(entry);
    } else if (const std::size_t equals = entry.find('='); equals != std::string_view::npos) {
      // Cut at the first '=', so "A=b=c" sets A to "b=c". A later entry for a name replaces the
      // earlier one, including the bootstrap default.
      env[std::string(entry.substr(0, equals))] = std::string(entry.substr(equals + 1));
    } else {
      env[std::string(entry)] = std::nullopt;
    }
  }

  const EnvLookup lookup = [&env](std::string_view name) -> std::optional<std::string> {
    check(is_harness_name(name), "looked up a variable that is not a harness setting");
    const auto found = env.find(name);
    // An unset name and one never mentioned look alike to the parser.
    return found == env.end() ? std::nullopt : found->second;
  };
  const ParseOutcome outcome = parse_settings(args, lookup);

  switch (outcome.kind) {
    case ParseOutcome::Kind::Run: {
      const Settings& s = outcome.settings;
      check(outcome.text.empty(), "a run outcome with a message");
      // Checked both ways: a log file needs the warning, and a warning needs a log file.
      check(s.logfile.has_value() == !outcome.warning.empty(), "the log file warning without a log file");
      check(!s.test_threads || *s.test_threads > 0, "zero test threads");
      if (s.time_options) {
        check_threshold(s.time_options->unit);
        check_threshold(s.time_options->integration);
        check_threshold(s.time_options->doctest);
      }
      // Every filter came from the arguments.
      for (const std::string& filter : s.filters) {
        bool found = false;
        // Starts at 1 to skip the program path; args may even be empty if the marker came first.
        for (std::size_t i = 1; i < args.size() && !found; ++i) found = args[i] == filter;
        check(found, "a filter that is not among the arguments");
      }
      break;
    }
    case ParseOutcome::Kind::Help:
      check(outcome.text.starts_with("Usage: "), "help text without its usage line");
      break;
    case ParseOutcome::Kind::Error:
    case ParseOutcome::Kind::Fatal:
      check(!outcome.text.empty(), "an error without a message");
      check(!outcome.text.starts_with("error: "), "an error message with its prefix");
      break;
  }
  return 0;
}
