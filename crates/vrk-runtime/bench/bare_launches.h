// The suite's runner launches as the bare baselines make them: a program path
// and the variables added for it, taken from the suite's own launch table.
// Any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "bare_spawn.h"
#include "vrk/contract.h"
#include "vrk/runtime/catalogue.h"

namespace vrk::bench {

struct BareLaunch {
  std::string program;
  Pairs pairs;
  bool writes_profile = false;  // the GEMM runner's, which writes its cycle profile
};

// Every launch of the suite, in its order of tests, with the runners of
// `runner_dir` and the GEMM runner writing to `profile_path`.
inline std::vector<BareLaunch> bare_launches(const std::string& runner_dir, const std::string& profile_path) {
  std::vector<BareLaunch> launches;
  for (const e2e::TestLaunches& test : e2e::suite_launches(profile_path)) {
    for (const e2e::Launch& launch : test.launches) {
      Pairs pairs;
      for (const e2e::EnvPair& pair : launch.environment) pairs.emplace_back(pair.name, pair.value);
      launches.push_back({runner_dir + "/" + std::string(contract::executable(launch.runner)), std::move(pairs),
                          launch.runner == contract::Runner::Gemm});
    }
  }
  return launches;
}

}  // namespace vrk::bench
