// Pieces of the settings record that are not parsing: threshold lookup and
// lookups in an environment snapshot.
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
  // Reached for Unknown and for a value that is no enumerator. With no default in the switch, a
  // compiler that checks enum switches can point out a kind added later.
  return TimeThreshold{std::chrono::seconds(60), std::chrono::seconds(120)};
}

// The span refers to a static array, so it stays valid after the return; a plain local array would
// leave it dangling.
std::span<const std::string_view> setting_variables() {
  static constexpr std::string_view kVariables[] = {
      kEnvThreads,         kEnvNoCapture,   kEnvShuffle,         kEnvShuffleSeed,   kEnvTimeUnit,
      kEnvTimeIntegration, kEnvTimeDocTest, kEnvBootstrap,       kEnvMinStack,      kEnvBacktrace,
      kEnvTotalShards,     kEnvShardIndex,  kEnvShardStatusFile, kEnvXmlOutputFile, kEnvPrematureExitFile,
  };
  return kVariables;
}

EnvLookup lookup_in(const base::Environment& env) {
  return [&env](std::string_view name) { return env.get_string(name); };
}

}  // namespace vrk::harness
