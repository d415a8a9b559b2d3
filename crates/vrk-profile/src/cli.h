// The command line of vrk-profile: a fixed usage text and a parser that
// turns the arguments into one command or says what is wrong with them.
// Pure; callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vrk/result.h"

namespace vrk::profile {

inline constexpr std::string_view kUsage =
    "usage: vrk-profile summary [--json] FILE\n"
    "       vrk-profile trace [--format trace-event|speedscope] FILE -o OUT.json\n"
    "       vrk-profile heatmap FILE -o OUT.svg\n"
    "       vrk-profile compare [--json] [--fail-above RATIO] [--fail-below RATIO] OLD NEW\n"
    "\n"
    "compare --fail-above RATIO (a number above 1, e.g. 1.05) exits 1 when the span,\n"
    "the busy cycles of a kind or of an operation grew by more than RATIO (new/old),\n"
    "--fail-below RATIO (between 0 and 1, e.g. 0.5) when one shrank to RATIO or less,\n"
    "and either when the new profile lost a tile, a tile's samples, all busy cycles\n"
    "of a kind or an operation, or its clock; each is named on a line of its own.\n"
    "0 when nothing was found. Errors exit 2.\n";

// What trace writes: the Trace Event Format, or speedscope's own format.
enum class TraceFormat { TraceEvent, Speedscope };

struct Command {
  enum class Action { Help, Summary, Trace, Heatmap, Compare } action = Action::Help;
  bool json = false;                             // summary and compare --json
  std::vector<std::string> inputs;               // one profile, two for compare
  std::string output;                            // -o of trace and heatmap
  std::optional<double> fail_above;              // compare --fail-above; above 1
  std::optional<double> fail_below{};            // compare --fail-below; between 0 and 1
  TraceFormat format = TraceFormat::TraceEvent;  // trace --format
  bool operator==(const Command&) const = default;
};

// The arguments after the program name. On error, one line without the
// program name or a line break, e.g. "unknown argument '--x'".
Result<Command, std::string> parse_command_line(const std::vector<std::string_view>& args);

}  // namespace vrk::profile
