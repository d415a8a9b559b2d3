// The suite's settings; see vrk/runtime/suite_settings.h.
#include "vrk/runtime/suite_settings.h"

#include <cstdint>
#include <string_view>

namespace vrk::e2e {
namespace {

// Longer limits are kept as this one: over thirty years is no limit.
constexpr std::uint64_t kLongestSeconds = 1'000'000'000;

// Decimal seconds with an optional fraction ("2", "0.5"), above zero.
std::optional<std::chrono::nanoseconds> parse_seconds(std::string_view text) {
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  const auto digits = [](std::string_view part) {
    return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digits(whole) || (point != std::string_view::npos && !digits(fraction))) return std::nullopt;
  std::uint64_t seconds = 0;
  for (const char c : whole) {
    seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
    if (seconds > kLongestSeconds) seconds = kLongestSeconds + 1;
  }
  std::uint64_t nanos = 0;
  std::uint64_t scale = 100'000'000;
  for (const char c : fraction) {
    nanos += static_cast<std::uint64_t>(c - '0') * scale;
    scale /= 10;
  }
  if (seconds > kLongestSeconds) return std::chrono::seconds(kLongestSeconds);
  if (seconds == 0 && nanos == 0) return std::nullopt;
  return std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos);
}

std::string unusable(std::string_view variable, std::string_view value, std::string_view should) {
  std::string message(variable);
  message.append(" is `").append(value).append("`, should be ").append(should).append(".");
  return message;
}

}  // namespace

Result<SuiteSettings, std::string> read_suite_settings(const base::Environment& env) {
  SuiteSettings settings;
  if (const std::optional<std::string_view> output = env.get("VRK_TEST_RUNNER_OUTPUT")) {
    if (*output == "capture") {
      settings.runner_output = RunnerOutput::Capture;
    } else if (*output != "inherit") {
      return vrk::err(unusable("VRK_TEST_RUNNER_OUTPUT", *output, "`inherit` or `capture`"));
    }
  }
  if (const std::optional<std::string_view> timeout = env.get("VRK_RUNNER_TIMEOUT")) {
    const std::optional<std::chrono::nanoseconds> limit = parse_seconds(*timeout);
    if (!limit) return vrk::err(unusable("VRK_RUNNER_TIMEOUT", *timeout, "a positive number of seconds"));
    settings.runner_timeout = RunnerTimeout{*limit, std::string(*timeout)};
  }
  settings.device_lock = env.get_string("VRK_DEVICE_LOCK");
  settings.temp_dir = env.get_string("TMPDIR");
  return settings;
}

}  // namespace vrk::e2e
