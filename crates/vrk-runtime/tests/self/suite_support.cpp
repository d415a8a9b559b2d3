// The suite tests' own helpers; see suite_support.h.
#include "suite_support.h"

#include <string>

#include "vrk/base/environment.h"

namespace vrk::e2e::testing {

vrk::testing::EnvChanges without_vrk_variables(vrk::testing::EnvChanges settings) {
  for (const std::string& entry : base::Environment::of_process().entries()) {
    if (entry.starts_with("VRK_")) settings.try_emplace(entry.substr(0, entry.find('=')), std::nullopt);
  }
  return settings;
}

std::vector<vrk::testing::ProcessStat> runners_of(pid_t parent) {
  std::vector<vrk::testing::ProcessStat> runners = vrk::testing::children_of(parent);
  std::erase_if(runners, [](const vrk::testing::ProcessStat& child) { return !child.name.starts_with("vrk-"); });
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

bool alive_together(const std::vector<vrk::testing::ProcessStat>& seen) {
  for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
    const std::optional<vrk::testing::ProcessStat> now = vrk::testing::process_stat(seen[i].pid);
    if (!now || now->state == 'Z' || now->start_time != seen[i].start_time) return false;
  }
  return true;
}

}  // namespace vrk::e2e::testing
