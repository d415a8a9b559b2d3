// Runs a fixture catalogue as a real program, through vrk-test-support's
// runner, in an environment kept from the harness settings of the caller
// (and of a test engine the caller runs under); and the run-to-run parts of
// its output normalised. Any thread.
#pragma once

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "vrk/testing/program.h"

namespace vrk::harness::program_test {

using vrk::testing::EnvChanges;
using vrk::testing::Ran;
using vrk::testing::Stdout;
using vrk::testing::Stop;

// The harness's own settings, and those a test engine sets: unset for every
// run unless the run sets them itself.
inline const EnvChanges kQuiet = {
    {"VRK_TEST_THREADS", std::nullopt},        {"VRK_TEST_NOCAPTURE", std::nullopt},
    {"VRK_BACKTRACE", std::nullopt},           {"VRK_TEST_SHUFFLE", std::nullopt},
    {"VRK_TEST_SHUFFLE_SEED", std::nullopt},   {"VRK_TEST_MIN_STACK", std::nullopt},
    {"VRK_TEST_TIME_UNIT", std::nullopt},      {"VRK_TEST_TIME_INTEGRATION", std::nullopt},
    {"VRK_TEST_TIME_DOCTEST", std::nullopt},   {"VRK_TEST_BOOTSTRAP", std::nullopt},
    {"TEST_TOTAL_SHARDS", std::nullopt},       {"TEST_SHARD_INDEX", std::nullopt},
    {"TEST_SHARD_STATUS_FILE", std::nullopt},  {"XML_OUTPUT_FILE", std::nullopt},
    {"TEST_PREMATURE_EXIT_FILE", std::nullopt}};

// Runs `program` with `args` and `changes` on top of the quiet environment;
// standard error is always collected. See vrk::testing::run_program.
inline Ran run(const std::string& program, std::vector<std::string> args, EnvChanges changes = {},
               Stdout stdout_to = Stdout::collected(), std::optional<Stop> stop = std::nullopt) {
  for (const auto& [name, value] : kQuiet) changes.try_emplace(name, value);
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
