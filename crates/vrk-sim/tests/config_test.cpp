// Runner variables and VRK_SIM_FAULT, played in-process through
// runner_main: what each runner accepts, and the exact line and status 2 it
// gives for what it does not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "vrk/sim/runner.h"

namespace vrk::sim {
namespace {

using Variables = std::map<std::string, std::string>;

Environment environment(const Variables& variables) { return Environment::of(variables); }

struct Played {
  int status;
  std::string output;
};

// Plays a runner in this process, collecting what it prints. Only for
// launches that end by returning: no process faults.
Played play(Runner runner, const Variables& variables) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  if (out == nullptr) throw std::runtime_error("open_memstream failed");
  Environment env = environment(variables);
  int status = 0;
  switch (runner) {
    case Runner::Hardware: status = runner_main(runner, env, parse_graph_config, run_graph, out); break;
    case Runner::Host: status = runner_main(runner, env, parse_host_config, run_host, out); break;
    case Runner::Randomized: status = runner_main(runner, env, parse_random_config, run_randomized, out); break;
    case Runner::Gemm: status = runner_main(runner, env, parse_gemm_config, run_gemm, out); break;
  }
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  return {status, text};
}

std::string tile_list(int count) {
  std::string text;
  for (int tile = 0; tile < count; ++tile) text += (tile ? "," : "") + std::to_string(tile);
  return text;
}

TEST(RunnerConfig, BadValuesExitTwoWithOneLineNamingVariableAndValue) {
  const std::string graphs = "expected fanout, reduction, permutation, reduction-permutation or multicast";
  struct Case {
    Runner runner;
    Variables variables;
    std::string line;
  };
  const Case cases[] = {
      {Runner::Hardware, {}, "vrk-hardware-e2e: VRK_GRAPH_TEST is not set: " + graphs},
      {Runner::Hardware, {{"VRK_GRAPH_TEST", ""}}, "vrk-hardware-e2e: VRK_GRAPH_TEST is not set: " + graphs},
      {Runner::Hardware,
       {{"VRK_GRAPH_TEST", "Fanout"}},
       "vrk-hardware-e2e: VRK_GRAPH_TEST=\"Fanout\": unknown graph; " + graphs},
      {Runner::Hardware,
       {{"VRK_GRAPH_TEST", "fan\"out\n"}},
       "vrk-hardware-e2e: VRK_GRAPH_TEST=\"fan\\\"out\\x0a\": unknown graph; " + graphs},
      {Runner::Host,
       {{"VRK_HOST_TEST_TILE", "1472"}},
       "vrk-host-e2e: VRK_HOST_TEST_TILE=\"1472\": not a tile number from 0 to 1471"},
      {Runner::Host,
       {{"VRK_HOST_TEST_TILE", "-1"}},
       "vrk-host-e2e: VRK_HOST_TEST_TILE=\"-1\": not a tile number from 0 to 1471"},
      {Runner::Host,
       {{"VRK_HOST_TEST_TILE", " 5"}},
       "vrk-host-e2e: VRK_HOST_TEST_TILE=\" 5\": not a tile number from 0 to 1471"},
      {Runner::Host,
       {{"VRK_HOST_TEST_TILES", "1471,274,1471"}},
       "vrk-host-e2e: VRK_HOST_TEST_TILES=\"1471,274,1471\": tile 1471 is listed twice"},
      {Runner::Host,
       {{"VRK_HOST_TEST_TILES", "1,2,"}},
       "vrk-host-e2e: VRK_HOST_TEST_TILES=\"1,2,\": \"\" is not a tile number from 0 to 1471"},
      {Runner::Host,
       {{"VRK_HOST_TEST_TILES", "1, 2"}},
       "vrk-host-e2e: VRK_HOST_TEST_TILES=\"1, 2\": \" 2\" is not a tile number from 0 to 1471"},
      {Runner::Host,
       {{"VRK_HOST_TEST_TILE", "5"}, {"VRK_HOST_TEST_TILES", "6"}},
       "vrk-host-e2e: VRK_HOST_TEST_TILES=\"6\": cannot be combined with VRK_HOST_TEST_TILE"},
      {Runner::Host, {{"VRK_HOST_TEST_BYTES", "0"}}, "vrk-host-e2e: VRK_HOST_TEST_BYTES=\"0\": the size must not be 0"},
      {Runner::Host,
       {{"VRK_HOST_TEST_BYTES", "6"}},
       "vrk-host-e2e: VRK_HOST_TEST_BYTES=\"6\": the size must be a multiple of 4"},
      {Runner::Host,
       {{"VRK_HOST_TEST_BYTES", "4k"}},
       "vrk-host-e2e: VRK_HOST_TEST_BYTES=\"4k\": not a decimal byte count"},
      {Runner::Host,
       {{"VRK_HOST_TEST_BYTES", "524292"}},
       "vrk-host-e2e: VRK_HOST_TEST_BYTES=\"524292\": the size exceeds a tile's 512 KiB"},
      {Runner::Host,
       {{"VRK_HOST_TEST_ADDRESS", "60000"}},
       "vrk-host-e2e: VRK_HOST_TEST_ADDRESS=\"60000\": not a hexadecimal address with the prefix 0x"},
      {Runner::Host,
       {{"VRK_HOST_TEST_ADDRESS", "0x"}},
       "vrk-host-e2e: VRK_HOST_TEST_ADDRESS=\"0x\": not a hexadecimal address with the prefix 0x"},
      {Runner::Host,
       {{"VRK_HOST_TEST_ADDRESS", "0x1ffffffffffffffff"}},
       "vrk-host-e2e: VRK_HOST_TEST_ADDRESS=\"0x1ffffffffffffffff\": not a hexadecimal address with the "
       "prefix 0x"},
      {Runner::Host,
       {{"VRK_HOST_TEST_ADDRESS", "0x62"}},
       "vrk-host-e2e: VRK_HOST_TEST_ADDRESS=\"0x62\": the address must be a multiple of 4"},
      {Runner::Host,
       {{"VRK_HOST_TEST_ADDRESS", "0x7fffc"}, {"VRK_HOST_TEST_BYTES", "8"}},
       "vrk-host-e2e: VRK_HOST_TEST_ADDRESS=\"0x7fffc\": 8 bytes from here run past the tile's 512 KiB"},
      {Runner::Host,
       {{"VRK_HOST_TEST_ADDRESS", "0x60000"}, {"VRK_HOST_TEST_BYTES", "131076"}},
       "vrk-host-e2e: VRK_HOST_TEST_ADDRESS=\"0x60000\": 131076 bytes from here run past the tile's 512 KiB"},
      {Runner::Host,
       {{"VRK_HOST_TEST_D2H_ONLY", "yes"}},
       "vrk-host-e2e: VRK_HOST_TEST_D2H_ONLY=\"yes\": expected 1 or 0"},
      {Runner::Host,
       {{"VRK_HOST_TEST_D2H_ONLY", "1"}, {"VRK_HOST_TEST_EXCHANGE", "1"}},
       "vrk-host-e2e: VRK_HOST_TEST_EXCHANGE=\"1\": cannot be combined with VRK_HOST_TEST_D2H_ONLY"},
      {Runner::Host,
       {{"VRK_HOST_TEST_INITIALIZED_EXCHANGE", "1"}},
       "vrk-host-e2e: VRK_HOST_TEST_INITIALIZED_EXCHANGE=\"1\": needs VRK_HOST_TEST_EXCHANGE=1"},
      {Runner::Host,
       {{"VRK_HOST_TEST_REMOTE_D2H", "1"}},
       "vrk-host-e2e: VRK_HOST_TEST_TILE is not set: VRK_HOST_TEST_REMOTE_D2H needs a remote tile"},
      {Runner::Host,
       {{"VRK_HOST_TEST_REMOTE_D2H", "1"}, {"VRK_HOST_TEST_TILES", "5,0"}},
       "vrk-host-e2e: VRK_HOST_TEST_TILES=\"5,0\": tile 0 is attached to the host port; "
       "VRK_HOST_TEST_REMOTE_D2H needs remote tiles"},
      {Runner::Host,
       {{"VRK_HOST_TEST_TILES", tile_list(200)}, {"VRK_HOST_TEST_BYTES", "524288"}},
       "vrk-host-e2e: VRK_HOST_TEST_BYTES=\"524288\": 200 tiles of this size do not fit the 64 MiB host "
       "window"},
      {Runner::Randomized,
       {},
       "vrk-randomized-e2e: VRK_RANDOM_SEED is not set: expected an unsigned 64-bit decimal seed"},
      {Runner::Randomized,
       {{"VRK_RANDOM_SEED", "18446744073709551616"}},
       "vrk-randomized-e2e: VRK_RANDOM_SEED=\"18446744073709551616\": not an unsigned 64-bit decimal number"},
      {Runner::Randomized,
       {{"VRK_RANDOM_SEED", "0x10"}},
       "vrk-randomized-e2e: VRK_RANDOM_SEED=\"0x10\": not an unsigned 64-bit decimal number"},
      {Runner::Randomized,
       {{"VRK_RANDOM_SEED", "+7"}},
       "vrk-randomized-e2e: VRK_RANDOM_SEED=\"+7\": not an unsigned 64-bit decimal number"},
      {Runner::Gemm, {}, "vrk-gemm-e2e: VRK_PROFILE_OUTPUT is not set: expected the path of the profile file to write"},
      {Runner::Gemm,
       {{"VRK_PROFILE_OUTPUT", "/tmp/"}},
       "vrk-gemm-e2e: VRK_PROFILE_OUTPUT=\"/tmp/\": names a folder, not a file"},
      {Runner::Gemm,
       {{"VRK_GEMM_DIMENSION", "12"}, {"VRK_PROFILE_OUTPUT", "p"}},
       "vrk-gemm-e2e: VRK_GEMM_DIMENSION=\"12\": the dimension must be a multiple of 8 from 8 to 256"},
      {Runner::Gemm,
       {{"VRK_GEMM_DIMENSION", "264"}, {"VRK_PROFILE_OUTPUT", "p"}},
       "vrk-gemm-e2e: VRK_GEMM_DIMENSION=\"264\": the dimension must be a multiple of 8 from 8 to 256"},
      {Runner::Gemm,
       {{"VRK_GEMM_DIMENSION", "0"}, {"VRK_PROFILE_OUTPUT", "p"}},
       "vrk-gemm-e2e: VRK_GEMM_DIMENSION=\"0\": the dimension must be a multiple of 8 from 8 to 256"},
      {Runner::Gemm,
       {{"VRK_GEMM_DIMENSION", "one"}, {"VRK_PROFILE_OUTPUT", "p"}},
       "vrk-gemm-e2e: VRK_GEMM_DIMENSION=\"one\": not a decimal number"},
      {Runner::Host, {{"VRK_SIM_VERBOSE", "yes"}}, "vrk-host-e2e: VRK_SIM_VERBOSE=\"yes\": expected 1 or 0"},
      {Runner::Gemm,
       {{"VRK_SIM_FAULT", "gemm:explode"}},
       "vrk-gemm-e2e: VRK_SIM_FAULT=\"gemm:explode\": unknown fault \"explode\""},
  };
  for (const Case& c : cases) {
    Played run = play(c.runner, c.variables);
    EXPECT_EQ(run.status, kExitConfig) << c.line;
    EXPECT_EQ(run.output, c.line + "\n");
  }
}

TEST(RunnerConfig, HostVariablesGiveTheirComposition) {
  struct Case {
    Variables variables;
    std::vector<Tile> tiles;
    std::uint32_t bytes;
    std::uint32_t address;
    HostMode mode;
  };
  const Case cases[] = {
      {{}, {0}, 4, 0, HostMode::RoundTrip},
      {{{"VRK_HOST_TEST_TILES", "1471,274"}, {"VRK_HOST_TEST_BYTES", "64"}}, {1471, 274}, 64, 0, HostMode::RoundTrip},
      {{{"VRK_HOST_TEST_TILE", "100"}, {"VRK_HOST_TEST_BYTES", "65536"}, {"VRK_HOST_TEST_ADDRESS", "0x60000"}},
       {100},
       65536,
       0x60000,
       HostMode::RoundTrip},
      {{{"VRK_HOST_TEST_ADDRESS", "0X7fffC"}}, {0}, 4, 0x7fffc, HostMode::RoundTrip},
      {{{"VRK_HOST_TEST_BYTES", "524288"}, {"VRK_HOST_TEST_ADDRESS", "0x0"}}, {0}, 524288, 0, HostMode::RoundTrip},
      {{{"VRK_HOST_TEST_D2H_ONLY", "1"}, {"VRK_HOST_TEST_EXCHANGE", "0"}}, {0}, 4, 0, HostMode::D2hOnly},
      {{{"VRK_HOST_TEST_REMOTE_D2H", "1"}, {"VRK_HOST_TEST_TILE", "1471"}}, {1471}, 4, 0, HostMode::RemoteD2h},
      {{{"VRK_HOST_TEST_EXCHANGE", "1"}, {"VRK_HOST_TEST_INITIALIZED_EXCHANGE", "1"}},
       {0},
       4,
       0,
       HostMode::InitializedExchange},
      {{{"VRK_HOST_TEST_COMPUTE_RELAY", "1"}, {"VRK_HOST_TEST_TILE", ""}}, {0}, 4, 0, HostMode::ComputeRelay},
  };
  for (const Case& c : cases) {
    Result<HostConfig, ConfigError> config = parse_host_config(environment(c.variables));
    ASSERT_TRUE(config) << describe(config.error());
    EXPECT_EQ(config->tiles, c.tiles);
    EXPECT_EQ(config->bytes, c.bytes);
    EXPECT_EQ(config->address, c.address);
    EXPECT_EQ(config->mode, c.mode);
  }
}

TEST(RunnerConfig, SeedsDimensionsAndGraphsParse) {
  EXPECT_EQ(parse_random_config(environment({{"VRK_RANDOM_SEED", "13503953896175478587"}}))->seed,
            13503953896175478587ull);
  EXPECT_EQ(parse_random_config(environment({{"VRK_RANDOM_SEED", "18446744073709551615"}}))->seed,
            18446744073709551615ull);
  EXPECT_EQ(parse_gemm_config(environment({{"VRK_PROFILE_OUTPUT", "p"}}))->dimension, 128u);
  EXPECT_EQ(parse_gemm_config(environment({{"VRK_PROFILE_OUTPUT", "p"}, {"VRK_GEMM_DIMENSION", "256"}}))->dimension,
            256u);
  for (Graph graph :
       {Graph::Fanout, Graph::Reduction, Graph::Permutation, Graph::ReductionPermutation, Graph::Multicast}) {
    EXPECT_EQ(parse_graph_config(environment({{"VRK_GRAPH_TEST", std::string(graph_name(graph))}}))->graph, graph);
  }
}

TEST(RunnerConfig, SuccessIsSilentAndVerboseSummarises) {
  Played quiet = play(Runner::Host, {{"VRK_SIM_VERBOSE", "0"}});
  EXPECT_EQ(quiet.status, kExitSuccess);
  EXPECT_EQ(quiet.output, "");
  Played verbose = play(Runner::Host, {{"VRK_SIM_VERBOSE", "1"}, {"VRK_HOST_TEST_TILE", "1471"}});
  EXPECT_EQ(verbose.status, kExitSuccess);
  EXPECT_EQ(verbose.output,
            "vrk-host-e2e: H2D and D2H round trip of 4 bytes at 0x0 on tiles 1471: 2 host copies, 0 relays, "
            "up to 63 hops, " +
                std::to_string(2 * (kHostSetupCycles + kCyclesPerHop * 63 + 1 + kSyncCycles)) + " cycles (0 us)\n");
}

TEST(FaultRules, ParseAndPickTheFirstMatchingRule) {
  struct Case {
    std::string rules;
    Runner runner;
    Variables variables;
    std::optional<Fault::Kind> kind;
    int number;
  };
  const std::string remote = "host/VRK_HOST_TEST_TILE=1471/VRK_HOST_TEST_REMOTE_D2H=:core=11";
  const Case cases[] = {
      {"hardware/reduction:exit=1", Runner::Hardware, {{"VRK_GRAPH_TEST", "reduction"}}, Fault::Kind::Exit, 1},
      {"hardware/reduction:exit=1", Runner::Hardware, {{"VRK_GRAPH_TEST", "fanout"}}, std::nullopt, 0},
      {"hardware/reduction:exit=1", Runner::Host, {{"VRK_GRAPH_TEST", "reduction"}}, std::nullopt, 0},
      {"any:signal=9", Runner::Randomized, {}, Fault::Kind::Signal, 9},
      {"any:signal=34", Runner::Gemm, {}, Fault::Kind::Signal, 34},
      {remote, Runner::Host, {{"VRK_HOST_TEST_TILE", "1471"}}, Fault::Kind::Core, 11},
      {remote, Runner::Host, {{"VRK_HOST_TEST_TILE", "1471"}, {"VRK_HOST_TEST_REMOTE_D2H", "1"}}, std::nullopt, 0},
      {remote, Runner::Host, {{"VRK_HOST_TEST_TILE", "100"}}, std::nullopt, 0},
      {"host/VRK_HOST_TEST_TILES=1471,274:hang",
       Runner::Host,
       {{"VRK_HOST_TEST_TILES", "1471,274"}},
       Fault::Kind::Hang,
       0},
      {"gemm:no-profile;any:exit=3", Runner::Gemm, {}, Fault::Kind::NoProfile, 0},
      {"gemm:no-profile;any:exit=3", Runner::Host, {}, Fault::Kind::Exit, 3},
      {"randomized/7640891576956012809:mismatch",
       Runner::Randomized,
       {{"VRK_RANDOM_SEED", "7640891576956012809"}},
       Fault::Kind::Mismatch,
       0},
      {"gemm/128:profile=tiles-1473", Runner::Gemm, {{"VRK_GEMM_DIMENSION", "128"}}, Fault::Kind::Profile, 0},
  };
  for (const Case& c : cases) {
    Environment env = environment(c.variables);
    Result<std::vector<FaultRule>, ConfigError> rules = parse_faults(environment({{"VRK_SIM_FAULT", c.rules}}));
    ASSERT_TRUE(rules) << describe(rules.error());
    std::optional<Fault> fault = select_fault(*rules, c.runner, env);
    ASSERT_EQ(fault.has_value(), c.kind.has_value()) << c.rules;
    if (!fault) continue;
    EXPECT_EQ(fault->kind, *c.kind) << c.rules;
    EXPECT_EQ(fault->number, c.number) << c.rules;
  }
}

TEST(FaultRules, MalformedRulesAreConfigErrors) {
  struct Case {
    std::string rules;
    std::string reason;
  };
  const Case cases[] = {
      {"host:exit=1;", "rule \"\" has no \":\" before its fault"},
      {"host", "rule \"host\" has no \":\" before its fault"},
      {"cpu:exit=1", "unknown runner \"cpu\""},
      {"host:exit=0", "exit code must be 1 to 255"},
      {"host:exit=256", "exit code must be 1 to 255"},
      {"host:signal=19", "signal must be one whose default action ends the process"},
      {"host:signal=33", "signal must be one whose default action ends the process"},
      {"host:core=9", "core needs a signal that dumps core (3-8, 11, 24, 25, 31)"},
      {"host/1471:exit=1", "condition \"1471\" needs the form VRK_NAME=value here"},
      {"any/reduction:exit=1", "condition \"reduction\" needs the form VRK_NAME=value here"},
      {"any/VRK_lower=1:exit=1", "bad variable name \"VRK_lower\""},
      {"hardware:profile=version", "profile faults apply to gemm only"},
      {"host:no-profile", "no-profile applies to gemm only"},
      {"gemm:profile=bogus", "unknown profile fault \"bogus\""},
  };
  for (const Case& c : cases) {
    Result<std::vector<FaultRule>, ConfigError> rules = parse_faults(environment({{"VRK_SIM_FAULT", c.rules}}));
    ASSERT_FALSE(rules) << c.rules;
    EXPECT_EQ(describe(rules.error()), "VRK_SIM_FAULT=\"" + c.rules + "\": " + c.reason);
  }
}

TEST(FaultRules, RulesThatCanNeverFireExitTwoNamingTheRule) {
  struct Case {
    std::string rules;
    std::vector<Runner> runners;  // every runner that refuses them
    std::string reason;
  };
  const std::vector<Runner> all = {Runner::Hardware, Runner::Host, Runner::Randomized, Runner::Gemm};
  const Case cases[] = {
      {"hardware/reducton:exit=1", {Runner::Hardware}, "no graph test \"reducton\""},
      {"hardware/VRK_GRAPH_TEST=Reduction:hang", {Runner::Hardware}, "no graph test \"Reduction\""},
      {"randomized/0x10:exit=1", {Runner::Randomized}, "no seed \"0x10\""},
      {"gemm/12:no-profile", {Runner::Gemm}, "no GEMM dimension \"12\""},
      // A value cannot hold "/": the path splits into conditions.
      {"gemm/VRK_PROFILE_OUTPUT=/tmp/p.capnp:exit=1", {Runner::Gemm}, "no GEMM dimension \"tmp\""},
      {"host/VRK_HOST_TEST_TILEZ=1:exit=1", {Runner::Host}, "host does not read VRK_HOST_TEST_TILEZ"},
      {"hardware/VRK_HOST_TEST_TILE=1:exit=1", {Runner::Hardware}, "hardware does not read VRK_HOST_TEST_TILE"},
      {"gemm/VRK_GRAPH_TEST=fanout:exit=1", {Runner::Gemm}, "gemm does not read VRK_GRAPH_TEST"},
      {"any/VRK_GRAPH_TESTS=fanout:exit=1", all, "no runner reads VRK_GRAPH_TESTS"},
      {"any/VRK_GRAPH_TEST=fanout/VRK_RANDOM_SEED=1:exit=1", all,
       "no runner reads all of VRK_GRAPH_TEST, VRK_RANDOM_SEED"},
      {"any/VRK_GRAPH_TEST=reducton:exit=1", all, "no graph test \"reducton\""},
      {"any/VRK_HOST_TEST_TILE=1:profile=version", all, "profile faults apply to gemm only"},
      // A good rule before it does not hide the bad one.
      {"hardware/fanout:exit=3;host/VRK_HOST_TEST_BYTE=4:mismatch",
       {Runner::Host},
       "host does not read VRK_HOST_TEST_BYTE"},
  };
  for (const Case& c : cases) {
    const std::string bad_rule = c.rules.substr(c.rules.rfind(';') + 1);
    const std::string line = "VRK_SIM_FAULT rule \"" + bad_rule + "\": " + c.reason;
    for (const Runner runner : all) {
      const bool refuses = std::find(c.runners.begin(), c.runners.end(), runner) != c.runners.end();
      Result<std::vector<FaultRule>, ConfigError> rules = parse_faults(environment({{"VRK_SIM_FAULT", c.rules}}));
      ASSERT_TRUE(rules) << describe(rules.error());
      std::optional<ConfigError> refused = check_fault_rules(*rules, runner);
      ASSERT_EQ(refused.has_value(), refuses) << c.rules << " for " << fault_name(runner);
      if (!refuses) continue;
      EXPECT_EQ(describe(*refused), line);
      // The whole runner stops on it before doing anything.
      Played run = play(runner, {{"VRK_SIM_FAULT", c.rules}, {"VRK_GRAPH_TEST", "fanout"}});
      EXPECT_EQ(run.status, kExitConfig) << c.rules;
      EXPECT_EQ(run.output, std::string(program_name(runner)) + ": " + line + "\n");
    }
  }
}

TEST(FaultRules, RulesThatSomeLaunchCanFireAreKept) {
  const std::string rules[] = {
      "any:exit=1",
      "any/VRK_SIM_VERBOSE=1:signal=9",
      "any/VRK_HOST_TEST_TILE=1471:signal=9",  // only host reads it
      "any/VRK_GEMM_DIMENSION=64:profile=truncated",
      "any:no-profile",
      "hardware/VRK_GRAPH_TEST=:exit=1",  // unset
      "randomized/007:hang",              // the seed 7
      "gemm/VRK_PROFILE_OUTPUT=p.capnp:exit=1",
      "host/VRK_HOST_TEST_INITIALIZED_EXCHANGE=1:exit=1",  // needs the relay switch too, as the suite sets it
      "host/VRK_HOST_TEST_TILES=1471,274/VRK_SIM_VERBOSE=:mismatch",
      "hardware/reduction-permutation:exit=4;randomized/13503953896175478587:exit=5;gemm/256:profile=empty-tile",
  };
  for (const std::string& text : rules) {
    Result<std::vector<FaultRule>, ConfigError> parsed = parse_faults(environment({{"VRK_SIM_FAULT", text}}));
    ASSERT_TRUE(parsed) << describe(parsed.error());
    for (const Runner runner : {Runner::Hardware, Runner::Host, Runner::Randomized, Runner::Gemm}) {
      std::optional<ConfigError> refused = check_fault_rules(*parsed, runner);
      EXPECT_FALSE(refused) << describe(*refused);
    }
  }
}

TEST(FaultRules, DataFaultsBecomeOptionsOfTheirRunnerOnly) {
  const Environment none;
  Options gemm = detail::apply_fault(Runner::Gemm, Fault{Fault::Kind::Profile, 0, ProfileFault::ZeroClock}, none);
  EXPECT_EQ(gemm.profile_fault, ProfileFault::ZeroClock);
  Options host = detail::apply_fault(Runner::Host, Fault{Fault::Kind::Profile, 0, ProfileFault::ZeroClock}, none);
  EXPECT_EQ(host.profile_fault, std::nullopt);
  EXPECT_FALSE(detail::apply_fault(Runner::Gemm, Fault{Fault::Kind::NoProfile}, none).write_profile);
  EXPECT_TRUE(detail::apply_fault(Runner::Randomized, Fault{Fault::Kind::NoProfile}, none).write_profile);
  EXPECT_TRUE(detail::apply_fault(Runner::Hardware, Fault{Fault::Kind::Mismatch}, none).corrupt);
}

TEST(FaultRules, InjectedMismatchIsCaughtByEveryScenario) {
  const std::pair<Runner, Variables> launches[] = {
      {Runner::Hardware, {{"VRK_GRAPH_TEST", "reduction"}}},
      {Runner::Hardware, {{"VRK_GRAPH_TEST", "multicast"}}},
      {Runner::Host, {{"VRK_HOST_TEST_TILES", "1471,274"}, {"VRK_HOST_TEST_BYTES", "64"}}},
      {Runner::Host, {{"VRK_HOST_TEST_COMPUTE_RELAY", "1"}}},
      {Runner::Randomized, {{"VRK_RANDOM_SEED", "6220116693395718467"}}},
  };
  for (auto [runner, variables] : launches) {
    variables["VRK_SIM_FAULT"] = "any:mismatch";
    Played run = play(runner, variables);
    EXPECT_EQ(run.status, kExitMismatch) << run.output;
    EXPECT_TRUE(run.output.starts_with(std::string(program_name(runner)) + ": data mismatch on tile ")) << run.output;
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << run.output;
  }
}

}  // namespace
}  // namespace vrk::sim
