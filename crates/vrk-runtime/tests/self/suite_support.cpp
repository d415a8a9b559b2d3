// The suite tests' own helpers; see suite_support.h.
#include "suite_support.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "vrk/base/environment.h"
#include "vrk/runtime/keeper.h"

namespace vrk::e2e::testing {

vrk::testing::EnvChanges without_vrk_variables(vrk::testing::EnvChanges settings) {
  for (const std::string& entry : base::Environment::of_process().entries()) {
    // try_emplace leaves a variable the test has set untouched; nullopt marks the others as unset.
    // An entry reads NAME=VALUE, so the key is cut at the first equals sign.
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
  // Iterates over a copy, since inserting into runners may reallocate it and invalidate the loop's
  // iterators.
  for (const vrk::testing::ProcessStat& child : std::vector(runners)) {
    if (child.name != kKeeperName) continue;
    const std::vector<vrk::testing::ProcessStat> kept = vrk::testing::children_of(child.pid);
    runners.insert(runners.end(), kept.begin(), kept.end());
  }
  // Filters after the merge, so direct children and the keeper's children pass the same name test,
  // and the keeper itself drops out.
  std::erase_if(runners, [](const vrk::testing::ProcessStat& child) {
    return !child.name.starts_with("vrk-") || child.name == kKeeperName;
  });
  return runners;
}

std::map<int, std::string> settled_runner_files(pid_t suite) {
  std::map<int, std::string> last;
  for (int i = 0; i < 400; ++i) {
    for (const vrk::testing::ProcessStat& one : runners_of(suite)) {
      std::map<int, std::string> now = vrk::testing::open_files(one.pid);
      // The emptiness test matters on the first look, when last is still empty and an empty result
      // would count as settled.
      if (!now.empty() && now == last) return now;
      last = std::move(now);
    }
    // Over 400 rounds the sleeps add up to about 4 s while nothing is seen, and up to 20 s while
    // the descriptors keep changing.
    std::this_thread::sleep_for(std::chrono::milliseconds(last.empty() ? 10 : 50));
  }
  return {};
}

std::map<int, std::string> files_of_a_locked_runner(const std::string& lock) {
  std::map<int, std::string> files;
  const vrk::testing::Ran run =
      vrk::testing::run_program({.path = VRK_PROBE_SUITE_BINARY,
                                 .args = {"--exact", "local_h2d_and_d2h_round_trip_works"},
                                 .env = {{"VRK_DEVICE_LOCK", lock}, {"VRK_PROBE_SLEEP_MS", "2000"}},
                                 .on_start = [&](pid_t suite) { files = settled_runner_files(suite); }});
  // Checked first, so that a failed run is reported with its output and not as a missing runner.
  if (run.exit_code() != 0) throw std::runtime_error("the probe suite failed:\n" + run.out + run.err);
  if (files.empty()) throw std::runtime_error("the runner was not seen");
  return files;
}

std::vector<pid_t> runner_children(pid_t parent, std::string_view variable) {
  std::vector<pid_t> running;
  for (const vrk::testing::ProcessStat& runner : runners_of(parent)) {
    // runners_of() still lists zombies; here they no longer count as running.
    if (runner.state == 'Z') continue;
    if (!variable.empty() && !vrk::testing::environment_holds(runner.pid, variable)) continue;
    running.push_back(runner.pid);
  }
  return running;
}

bool alive_together(const std::vector<vrk::testing::ProcessStat>& seen) {
  // Writing i + 1 < size avoids unsigned wraparound on an empty list; a list of none or one yields
  // true. Of three processes, the first two are looked up again.
  for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
    const std::optional<vrk::testing::ProcessStat> now = vrk::testing::process_stat(seen[i].pid);
    // The start time tells the process seen earlier from a later one that was given the same pid.
    if (!now || now->state == 'Z' || now->start_time != seen[i].start_time) return false;
  }
  return true;
}

}  // namespace vrk::e2e::testing
