// Parser of vrk-profile's arguments; see cli.h.
#include "cli.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace vrk::profile {
namespace {

// Typed as the parser's own result, so each failing check can return it directly.
Result<Command, std::string> usage_error(std::string message) { return vrk::err(std::move(message)); }

// A regression limit: decimal digits with at most one point, above 1 (or,
// for a lower limit, between 0 and 1). Exponents, signs, "inf" and "nan"
// are refused rather than guessed at.
std::optional<double> parse_limit(std::string_view text, bool lower) {
  // This check has to come before from_chars, which by itself accepts a leading minus, "inf" and
  // "nan".
  const bool digits_only =
      std::all_of(text.begin(), text.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
  // A lone "." gets past this test and is refused by from_chars below, while ".5" and "5." are
  // both accepted.
  if (text.empty() || !digits_only || std::count(text.begin(), text.end(), '.') > 1) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  // The end pointer must reach the end of the text, so a number followed by leftovers is refused
  // instead of being cut short.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  // Both ranges exclude their ends: "1.0" is refused as either limit, and "0" as a lower one.
  if (lower ? !(value > 0 && value < 1) : !(value > 1)) return std::nullopt;
  return value;
}

}  // namespace

// The first argument fixes the action, how many inputs it needs and whether it takes -o; the loop
// then accepts options and inputs in any order, and what is still missing is checked last. The
// first problem found ends the parse.
Result<Command, std::string> parse_command_line(const std::vector<std::string_view>& args) {
  using Action = Command::Action;
  if (args.empty()) return usage_error("missing command");
  Command command;
  const std::string_view name = args[0];
  std::size_t wanted_inputs = 1;
  bool takes_output = false;
  if (name == "-h" || name == "--help" || name == "help") {
    if (args.size() > 1) return usage_error("unexpected argument '" + std::string(args[1]) + "'");
    // A default Command already has the action Help.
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

  // These flags are needed because the fields cannot tell: an output may be given as an empty
  // string, and the format starts out as a valid value.
  bool have_output = false;
  bool have_format = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const bool is_compare = command.action == Action::Compare;
    const bool is_trace = command.action == Action::Trace;
    // Repeats are caught ahead of the branches below, which would otherwise overwrite the first
    // value.
    if ((arg == "--json" && command.json) || (arg == "-o" && have_output) ||
        (arg == "--fail-above" && command.fail_above) || (arg == "--fail-below" && command.fail_below) ||
        (arg == "--format" && have_format)) {
      return usage_error("repeated argument '" + std::string(arg) + "'");
    } else if (arg == "--json" && (command.action == Action::Summary || is_compare)) {
      command.json = true;
    } else if ((arg == "--fail-above" || arg == "--fail-below") && is_compare) {
      if (i + 1 == args.size()) return usage_error("missing RATIO after " + std::string(arg));
      // The next argument is consumed whatever it looks like, so "--fail-above --json" is reported
      // as a bad number.
      const std::string_view text = args[++i];
      const bool lower = arg == "--fail-below";
      auto& limit = lower ? command.fail_below : command.fail_above;
      limit = parse_limit(text, lower);
      if (!limit) {
        return usage_error(
            std::string(arg) +
            (lower ? " needs a number between 0 and 1, e.g. 0.5, not '" : " needs a number above 1, e.g. 1.05, not '") +
            std::string(text) + "'");
      }
    } else if (arg == "--format" && is_trace) {
      if (i + 1 == args.size()) return usage_error("missing FORMAT after --format");
      const std::string_view text = args[++i];
      if (text == "trace-event") {
        command.format = TraceFormat::TraceEvent;
      } else if (text == "speedscope") {
        command.format = TraceFormat::Speedscope;
      } else {
        return usage_error("--format needs trace-event or speedscope, not '" + std::string(text) + "'");
      }
      have_format = true;
    } else if (arg == "-o" && takes_output) {
      if (i + 1 == args.size()) return usage_error("missing OUT after -o");
      command.output = std::string(args[++i]);
      have_output = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      // Options of other commands end up here too: "summary -o x" gives "unknown argument '-o'". A
      // single "-" does not, and counts as an input.
      return usage_error("unknown argument '" + std::string(arg) + "'");
    } else if (command.inputs.size() < wanted_inputs) {
      command.inputs.emplace_back(arg);
    } else {
      return usage_error("unexpected argument '" + std::string(arg) + "'");
    }
  }
  if (command.inputs.size() < wanted_inputs) {
    // With one input, compare has taken it as OLD, so only NEW is missing.
    return usage_error(command.action == Action::Compare
                           ? (command.inputs.empty() ? "missing OLD and NEW" : "missing NEW")
                           : "missing FILE");
  }
  // Checked after the inputs, so a bare "trace" reports the missing FILE first.
  if (takes_output && !have_output) return usage_error("missing -o OUT");
  return command;
}

}  // namespace vrk::profile
