// Parser of vrk-profile's arguments; see cli.h.
#include "cli.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace vrk::profile {
namespace {

// Parses in one left-to-right pass: the first argument picks the action, which fixes how many
// inputs are wanted and whether -o is accepted. The loop then fills the Command under those
// limits, and what is missing is checked only after it, so options and files may be mixed in any
// order. The first problem found ends the parse with its message as the error.
Result<Command, std::string> usage_error(std::string message) { return vrk::err(std::move(message)); }

// A regression limit: decimal digits with at most one point, above 1.
// Exponents, signs, "inf" and "nan" are refused rather than guessed at.
std::optional<double> parse_limit(std::string_view text) {
  const bool digits_only =
      std::all_of(text.begin(), text.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
  if (text.empty() || !digits_only || std::count(text.begin(), text.end(), '.') > 1) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  // A lone "." passes the filter above and fails here, as does a number too large for a double.
  // "1.0" is refused because the limit must exceed 1.
  if (error != std::errc() || end != text.data() + text.size() || !(value > 1) || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

Result<Command, std::string> parse_command_line(const std::vector<std::string_view>& args) {
  using Action = Command::Action;
  if (args.empty()) return usage_error("missing command");
  Command command;
  const std::string_view name = args[0];
  std::size_t wanted_inputs = 1;
  bool takes_output = false;
  if (name == "-h" || name == "--help" || name == "help") {
    if (args.size() > 1) return usage_error("unexpected argument '" + std::string(args[1]) + "'");
    return command;
  } else if (name == "summary") {
    command.action = Action::Summary;
  } else if (name == "trace" || name == "heatmap") {
    command.action = name == "trace" ? Action::Trace : Action::Heatmap;
    takes_output = true;
  } else if (name == "compare") {
    command.action = Action::Compare;
    wanted_inputs = 2;
  } else {
    return usage_error("unknown command '" + std::string(name) + "'");
  }

  // Kept apart from command.output because an empty argument after -o still counts as given.
  bool have_output = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const bool is_compare = command.action == Action::Compare;
    // Tested before the branches that accept these options, which would otherwise let a second -o
    // replace the first.
    if ((arg == "--json" && command.json) || (arg == "-o" && have_output) ||
        (arg == "--fail-above" && command.fail_above)) {
      return usage_error("repeated argument '" + std::string(arg) + "'");
    } else if (arg == "--json" && (command.action == Action::Summary || is_compare)) {
      command.json = true;
    } else if (arg == "--fail-above" && is_compare) {
      if (i + 1 == args.size()) return usage_error("missing RATIO after --fail-above");
      const std::string_view text = args[++i];
      command.fail_above = parse_limit(text);
      if (!command.fail_above) {
        return usage_error("--fail-above needs a number above 1, e.g. 1.05, not '" + std::string(text) + "'");
      }
    } else if (arg == "-o" && takes_output) {
      if (i + 1 == args.size()) return usage_error("missing OUT after -o");
      // Taken as it stands, even with a leading dash: "-o --json" names the output "--json".
      command.output = std::string(args[++i]);
      have_output = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      // Also catches options of other commands, such as --json after trace. A lone "-" is let
      // through as an input.
      return usage_error("unknown argument '" + std::string(arg) + "'");
    } else if (command.inputs.size() < wanted_inputs) {
      command.inputs.emplace_back(arg);
    } else {
      return usage_error("unexpected argument '" + std::string(arg) + "'");
    }
  }
  if (command.inputs.size() < wanted_inputs) {
    // With one input, compare has taken it as OLD, so NEW is the one missing.
    return usage_error(command.action == Action::Compare
                           ? (command.inputs.empty() ? "missing OLD and NEW" : "missing NEW")
                           : "missing FILE");
  }
  if (takes_output && !have_output) return usage_error("missing -o OUT");
  return command;
}

}  // namespace vrk::profile
