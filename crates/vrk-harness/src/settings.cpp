// Pieces of the settings record that are not parsing: threshold lookup and
// the process environment.
#include <cstdlib>
#include <string>

#include "settings.h"

namespace vrk::harness {

TimeThreshold TimeOptions::for_kind(TestKind kind) const {
  switch (kind) {
    case TestKind::Unit: return unit;
    case TestKind::Integration: return integration;
    case TestKind::DocTest: return doctest;
    case TestKind::Unknown: break;
  }
  return TimeThreshold{std::chrono::seconds(60), std::chrono::seconds(120)};
}

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

}  // namespace vrk::harness
