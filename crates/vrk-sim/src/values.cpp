// Runner variable values; see values.h.
#include "values.h"

#include "vrk/base/escape.h"

namespace vrk::sim {
namespace values {

// Reads and checks single variable values, and builds and prints the errors for those that are
// refused. parse_switch goes through lookup and parse_tile through parse_number, while bad and
// missing make the ConfigError that describe turns into text.
std::optional<std::string> lookup(const Environment& env, std::string_view name) {
  std::optional<std::string_view> value = env.get(name);
  if (!value || value->empty()) return std::nullopt;
  return std::string(*value);
}

ConfigError bad(std::string_view variable, const std::string& value, std::string reason) {
  // The last field, the rule, stays empty so that describe quotes the variable's whole value.
  return ConfigError{std::string(variable), value, std::move(reason), std::nullopt};
}

ConfigError missing(std::string_view variable, std::string reason) {
  return ConfigError{std::string(variable), std::nullopt, std::move(reason), std::nullopt};
}

std::optional<std::uint64_t> parse_number(std::string_view text, base::Radix radix) {
  const auto value = base::parse_u64(text, radix, base::Plus::Refused);
  if (!value) return std::nullopt;
  return *value;
}

std::optional<Tile> parse_tile(std::string_view text) {
  std::optional<std::uint64_t> value = parse_number(text);
  // Compared before the cast, which could otherwise turn a large number into a valid tile.
  if (!value || *value >= kTileCount) return std::nullopt;
  return static_cast<Tile>(*value);
}

Result<bool, ConfigError> parse_switch(const Environment& env, std::string_view name) {
  std::optional<std::string> value = lookup(env, name);
  if (!value || *value == "0") return false;
  if (*value == "1") return true;
  return vrk::err(bad(name, *value, "expected 1 or 0"));
}

}  // namespace values

std::string describe(const ConfigError& error) {
  // A rule takes precedence over the value, so the message quotes just the rule at fault.
  if (error.rule) return error.variable + " rule \"" + base::hex_escaped(*error.rule) + "\": " + error.reason;
  if (!error.value) return error.variable + " is not set: " + error.reason;
  return error.variable + "=\"" + base::hex_escaped(*error.value) + "\": " + error.reason;
}

}  // namespace vrk::sim
