// The harness command line: turns the process arguments and the harness's
// environment settings into a Settings record. Called once, from the main
// thread, before any test thread exists.
#include <string>

#include "settings.h"

namespace vrk::harness {

Result<std::uint64_t, std::string> parse_unsigned(std::string_view text) {
  if (text.empty()) return err(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return err(std::string("invalid digit found in string"));
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return err(std::string("invalid digit found in string"));
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return err(std::string("number too large to fit in target type"));
    value = value * 10 + digit;
  }
  return value;
}

std::string help_text(std::string_view program) {
  return "Usage: " + std::string(program) + " [OPTIONS] [FILTERS...]\n";
}

ParseOutcome parse_settings(std::span<const std::string> args, const EnvLookup& env) {
  (void)args;
  (void)env;
  return ParseOutcome{};
}

}  // namespace vrk::harness
