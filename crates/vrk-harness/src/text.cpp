// Texts shared by several report formats: time texts, the long-running
// warning and the note on tests not run. Pure functions, callable from any
// thread.
#include <charconv>
#include <string>

#include "report.h"

namespace vrk::harness {
namespace {

double as_seconds(std::chrono::nanoseconds time) {
  // Whole seconds and the nanosecond remainder are converted separately so
  // that long durations keep their sub-second digits.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(time);
  const auto nanos = (time - whole).count();
  return static_cast<double>(whole.count()) + static_cast<double>(nanos) / 1e9;
}

}  // namespace

std::string format_seconds(std::chrono::nanoseconds time, int decimals) {
  char buffer[64];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, as_seconds(time), std::chars_format::fixed, decimals);
  std::string text = ec == std::errc() ? std::string(buffer, end) : std::string("?");
  text.push_back('s');
  return text;
}

std::string format_json_seconds(std::chrono::nanoseconds time) { return format_json_number(as_seconds(time)); }

std::string format_json_number(double value) {
  // Fixed notation without a precision is the shortest form that reads back
  // as the same double; the largest doubles need a little over 300 digits.
  char buffer[400];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buffer, end);
}

std::string timeout_line(const TestEntry& entry, std::chrono::nanoseconds period) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(period).count();
  return "test " + std::string(entry.name) + " has been running for over " + std::to_string(seconds) + " seconds\n";
}

std::string not_run_note(const RunState& state) {
  if (state.not_run == 0) return {};
  return "note: " + std::to_string(state.not_run) + (state.not_run == 1 ? " test" : " tests") +
         " not run: " + state.not_run_reason + "\n\n";
}

}  // namespace vrk::harness
