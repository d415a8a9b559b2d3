// The suite tests' own helpers; see suite_support.h.
#include "suite_support.h"

#include <string>

#include "vrk/base/environment.h"
#include "vrk/runtime/keeper.h"

namespace vrk::e2e::testing {

vrk::testing::EnvChanges without_vrk_variables(vrk::testing::EnvChanges settings) {
  for (const std::string& entry : base::Environment::of_process().entries()) {
    if (entry.starts_with("VRK_")) settings.try_emplace(entry.substr(0, entry.find('=')), std::nullopt);
  }
  return settings;
}

std::optional<vrk::testing::ProcessStat> keeper_of(pid_t parent) {
  for (vrk::testing::ProcessStat& child : vrk::testing::children_of(parent)) {
    if (child.name == kKeeperName) return std::move(child);
  }
  return std::nullopt;
}

std::vector<vrk::testing::ProcessStat> runners_of(pid_t parent) {
  std::vector<vrk::testing::ProcessStat> runners = vrk::testing::children_of(parent);
  for (const vrk::testing::ProcessStat& child : std::vector(runners)) {
    if (child.name != kKeeperName) continue;
    const std::vector<vrk::testing::ProcessStat> kept = vrk::testing::children_of(child.pid);
    runners.insert(runners.end(), kept.begin(), kept.end());
  }
  std::erase_if(runners, [](const vrk::testing::ProcessStat& child) {
    return !child.name.starts_with("vrk-") || child.name == kKeeperName;
  });
  return runners;
}

std::vector<pid_t> runner_children(pid_t parent, std::string_view variable) {
  std::vector<pid_t> running;
  for (const vrk::testing::ProcessStat& runner : runners_of(parent)) {
    if (runner.state == 'Z') continue;
    if (!variable.empty() && !vrk::testing::environment_holds(runner.pid, variable)) continue;
    running.push_back(runner.pid);
  }
  return running;
}

}  // namespace vrk::e2e::testing
