// Runs a fixture catalogue as a real program, through vrk-test-support's
// runner, in an environment kept from the harness settings of the caller
// (and of a test engine the caller runs under); and the run-to-run parts of
// its output normalised. Any thread.
#pragma once

#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "vrk/harness.h"
#include "vrk/testing/program.h"

namespace vrk::harness::program_test {

using vrk::testing::EnvChanges;
using vrk::testing::Ran;
using vrk::testing::Stdout;
using vrk::testing::Stop;

// Runs `program` with `args` and `changes` on top of the caller's environment
// less the harness's own settings and those a test engine sets, which stay
// unset unless `changes` sets them; standard error is always collected. See
// vrk::testing::run_program.
inline Ran run(const std::string& program, std::vector<std::string> args, EnvChanges changes = {},
               Stdout stdout_to = Stdout::collected(), std::optional<Stop> stop = std::nullopt) {
  for (const std::string_view name : vrk::harness::setting_variables()) changes.try_emplace(std::string(name));
  return vrk::testing::run_program({.path = program,
                                    .args = std::move(args),
                                    .env = std::move(changes),
                                    .stdout_to = std::move(stdout_to),
                                    .stop = std::move(stop),
                                    .give_up = std::chrono::minutes(2)});
}

// Thread ids and times vary from run to run.
inline std::string normalised(std::string text) {
  text = std::regex_replace(text, std::regex("' \\([0-9]+\\) panicked"), "' (TID) panicked");
  text = std::regex_replace(text, std::regex("finished in [0-9]+\\.[0-9]{2}s"), "finished in T");
  text = std::regex_replace(text, std::regex("<[0-9]+\\.[0-9]{3}s>"), "<T>");
  return text;
}

}  // namespace vrk::harness::program_test
