// Runner variables, the card claim and VRK_SIM_FAULT, played in-process
// through runner_main: what each runner accepts, and the exact line and
// status it gives for what it does not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "vrk/sim/runner.h"
#include "vrk/testing/scratch_folder.h"

namespace vrk::sim {
namespace {

using Variables = std::map<std::string, std::string>;

Environment environment(const Variables& variables) { return Environment::of(variables); }

// What one launch left behind: the exit status runner_main returned and the whole text it wrote to
// its error stream, newlines included.
struct Played {
  int status;
  std::string output;
};

// Plays a runner in this process, collecting what it prints. Only for
// launches that end by returning: no process faults.
Played play(Runner runner, const Variables& variables) {
  // open_memstream allocates the buffer and sets both variables through these pointers. They hold
  // the final text and length only once the stream is flushed or closed.
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  if (out == nullptr) throw std::runtime_error("open_memstream failed");
  Environment env = environment(variables);
  int status = 0;
  // Each runner goes with its own parser and run function, the same pairs the runners' main
  // functions pass, so a launch here takes the same path as the real program.
  switch (runner) {
    case Runner::Hardware: status = runner_main(runner, env, parse_graph_config, run_graph, out); break;
    case Runner::Host: status = runner_main(runner, env, parse_host_config, run_host, out); break;
    case Runner::Randomized: status = runner_main(runner, env, parse_random_config, run_randomized, out); break;
    case Runner::Gemm: status = runner_main(runner, env, parse_gemm_config, run_gemm, out); break;
  }
  // Closing comes first, because it brings buffer and size up to date. The text is then copied out
  // by length, and the buffer is freed here because open_memstream leaves that to the caller.
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  return {status, text};
}

// A private folder of cards for one test, removed with everything in it.
// hold() locks a card the way a runner on it would, until the folder goes.
class CardsFolder {
 public:
  // A scratch folder; the cards live in its "cards" folder, made by the
  // first runner that claims one.
  std::filesystem::path root() const { return scratch_.path(); }
  std::filesystem::path cards() const { return root() / "cards"; }

  // The file name has to be the one the claim uses, "card-" plus the id plus ".lock", or the
  // runner would lock another file and find the card free. The folder is made here because no
  // runner may have claimed a card yet.
  void hold(const std::string& card) {
    std::filesystem::create_directories(cards());
    const std::string path = (cards() / ("card-" + card + ".lock")).string();
    // An flock lock belongs to the open file description, not to the process. A runner played in
    // this same process opens the file anew and so is refused, just as one in another process
    // would be.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
    // With LOCK_NB a card that is already locked makes the test fail at once instead of blocking
    // it.
    if (!fd.valid() || flock(fd.get(), LOCK_EX | LOCK_NB) != 0) throw std::runtime_error("cannot lock " + path);
    held_.push_back(std::move(fd));
  }

 private:
  // Members are destroyed in reverse order, so the locks in held_ are released before the scratch
  // folder is removed. Keep held_ declared after scratch_.
  vrk::testing::ScratchFolder scratch_;
  std::vector<base::UniqueFd> held_;
};

// Joins the numbers from 0 up to count - 1 with commas, with no comma before the first: a count of
// 3 gives "0,1,2", and 0 gives the empty text.
std::string tile_list(int count) {
  std::string text;
  for (int tile = 0; tile < count; ++tile) text += (tile ? "," : "") + std::to_string(tile);
  return text;
}

// Each case goes through the whole runner, so it checks the parser's reason, the quoting of the
// value and the program name in front of it together. Where two variables conflict, the line also
// fixes which of the two is blamed.
TEST(RunnerConfig, BadValuesExitTwoWithOneLineNamingVariableAndValue) {
  // The list of graphs ends both the "is not set" and the "unknown graph" message, so a new graph
  // changes this one string.
  const std::string graphs = "expected fanout, reduction, permutation, reduction-permutation or multicast";
  struct Case {
    Runner runner;
    Variables variables;
    std::string line;
  };
  // Many values sit just past a limit and break one rule only. 524292 is a multiple of 4 but 4
  // bytes over 512 KiB (524288). 0x7fffc is 524284, so 8 bytes from there end at 524292; 0x60000
  // is 393216, and 131076 more ends there too. 200 tiles of 524288 bytes need 104857600, more than
  // the window's 67108864. The seed 18446744073709551616 is 2 to the power 64, one more than 64
  // bits hold.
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
      {Runner::Host,
       {{"VRK_CARD", "card 2"}},
       "vrk-host-e2e: VRK_CARD=\"card 2\": expected a card id of letters, digits, \".\", \"_\", \"-\" and \":\""},
      {Runner::Gemm,
       {{"VRK_CARD", "../2"}, {"VRK_PROFILE_OUTPUT", "p"}},
       "vrk-gemm-e2e: VRK_CARD=\"../2\": expected a card id of letters, digits, \".\", \"_\", \"-\" and \":\""},
      {Runner::Host,
       {{"VRK_SIM_FAULT_SEED", "0x10"}},
       "vrk-host-e2e: VRK_SIM_FAULT_SEED=\"0x10\": not an unsigned 64-bit decimal number"},
      {Runner::Gemm,
       {{"VRK_SIM_FAULT", "gemm:explode"}},
       "vrk-gemm-e2e: VRK_SIM_FAULT=\"gemm:explode\": unknown fault \"explode\""},
  };
  // The output is compared whole, with its single newline, so an extra line or a second message
  // would fail the case too.
  for (const Case& c : cases) {
    Played run = play(c.runner, c.variables);
    EXPECT_EQ(run.status, kExitConfig) << c.line;
    EXPECT_EQ(run.output, c.line + "\n");
  }
}

// Calls the parser directly, so no card is claimed and nothing runs. The bad values above show
// what is refused; these show what the accepted combinations turn into, including the largest ones
// that fit.
TEST(RunnerConfig, HostVariablesGiveTheirComposition) {
  struct Case {
    Variables variables;
    std::vector<Tile> tiles;
    std::uint32_t bytes;
    std::uint32_t address;
    HostMode mode;
  };
  // With nothing set the result is tile 0, 4 bytes at address 0 and a round trip. 0x7fffc with the
  // default 4 bytes ends exactly at 524288 and is accepted, as are the prefix 0X and mixed-case
  // digits. Tiles keep the order they were listed in, a switch set to "0" does not count as a
  // conflict, and an empty VRK_HOST_TEST_TILE acts as unset.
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
    // ASSERT rather than EXPECT, because the lines below read through config, which holds no value
    // after an error. The message is evaluated only on failure, when there is an error to
    // describe.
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
  // This is the largest 64-bit value; the same number plus one is refused in the bad values above.
  EXPECT_EQ(parse_random_config(environment({{"VRK_RANDOM_SEED", "18446744073709551615"}}))->seed,
            18446744073709551615ull);
  // The dimension defaults to 128. The profile path is given even though it is not what is tested,
  // because the gemm parser refuses a launch without it.
  EXPECT_EQ(parse_gemm_config(environment({{"VRK_PROFILE_OUTPUT", "p"}}))->dimension, 128u);
  EXPECT_EQ(parse_gemm_config(environment({{"VRK_PROFILE_OUTPUT", "p"}, {"VRK_GEMM_DIMENSION", "256"}}))->dimension,
            256u);
  // Goes from the enum to its name and back through the parser, so the names graph_name gives and
  // the names the parser accepts cannot drift apart.
  for (Graph graph :
       {Graph::Fanout, Graph::Reduction, Graph::Permutation, Graph::ReductionPermutation, Graph::Multicast}) {
    EXPECT_EQ(parse_graph_config(environment({{"VRK_GRAPH_TEST", std::string(graph_name(graph))}}))->graph, graph);
  }
}

// The quiet launch sets the switch to "0" to show that an explicit off behaves as off. Neither
// launch names a card, so the summary has no "card" part after the program name.
TEST(RunnerConfig, SuccessIsSilentAndVerboseSummarises) {
  Played quiet = play(Runner::Host, {{"VRK_SIM_VERBOSE", "0"}});
  EXPECT_EQ(quiet.status, kExitSuccess);
  EXPECT_EQ(quiet.output, "");
  Played verbose = play(Runner::Host, {{"VRK_SIM_VERBOSE", "1"}, {"VRK_HOST_TEST_TILE", "1471"}});
  EXPECT_EQ(verbose.status, kExitSuccess);
  // The cycle total is computed from the model's constants, so retuning them does not break the
  // test, while a change in how they combine does. The factor 2 matches the two host copies, and
  // 63 is the hop count printed in the same line.
  EXPECT_EQ(verbose.output,
            "vrk-host-e2e: H2D and D2H round trip of 4 bytes at 0x0 on tiles 1471: 2 host copies, 0 relays, "
            "up to 63 hops, " +
                std::to_string(2 * (kHostSetupCycles + kCyclesPerHop * 63 + 1 + kSyncCycles)) + " cycles (0 us)\n");
}

// Checks parsing and selection without applying the fault, so rules that would kill or hang the
// process can be tested here too.
TEST(FaultRules, ParseAndPickTheFirstMatchingRule) {
  // A kind of nullopt means no rule fires for this launch. The number is the one written after "="
  // in the fault, and 0 for kinds that carry none.
  struct Case {
    std::string rules;
    Runner runner;
    Variables variables;
    std::optional<Fault::Kind> kind;
    int number;
  };
  // Both conditions must hold, and an empty value after "=" asks for the variable to be unset.
  // Tile 1471 alone therefore gives the core fault, while adding VRK_HOST_TEST_REMOTE_D2H=1 or
  // naming tile 100 gives none.
  const std::string remote = "host/VRK_HOST_TEST_TILE=1471/VRK_HOST_TEST_REMOTE_D2H=:core=11";
  // A condition without a name tests the runner's main variable: the graph, the seed or the
  // dimension. Values are compared whole, so VRK_CARD=2 does not match card 20, but seeds are
  // compared as numbers, so 007 matches 7. With "gemm:no-profile;any:exit=3", gemm stops at the
  // first rule and host falls through to the second.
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
      {"host:delay=250", Runner::Host, {}, Fault::Kind::Delay, 250},
      {"any/VRK_CARD=2:exit=1", Runner::Host, {{"VRK_CARD", "2"}}, Fault::Kind::Exit, 1},
      {"any/VRK_CARD=2:exit=1", Runner::Gemm, {{"VRK_CARD", "20"}}, std::nullopt, 0},
      {"any/VRK_CARD=2:exit=1", Runner::Hardware, {}, std::nullopt, 0},
      {"any/VRK_CARD=:exit=4", Runner::Hardware, {{"VRK_CARD", ""}}, Fault::Kind::Exit, 4},
      // The fault follows the last ":", so an id may hold one.
      {"any/VRK_CARD=rack-1:2:exit=7", Runner::Randomized, {{"VRK_CARD", "rack-1:2"}}, Fault::Kind::Exit, 7},
      // A seed as the suite prints it matches the launch given it in decimal.
      {"randomized/0x56524b2d53544143:exit=1",
       Runner::Randomized,
       {{"VRK_RANDOM_SEED", "6220116693395718467"}},
       Fault::Kind::Exit,
       1},
      {"any/VRK_RANDOM_SEED=0X56524B2D53544143:exit=2",
       Runner::Randomized,
       {{"VRK_RANDOM_SEED", "6220116693395718467"}},
       Fault::Kind::Exit,
       2},
      {"randomized/0x56524b2d53544143:exit=1",
       Runner::Randomized,
       {{"VRK_RANDOM_SEED", "6220116693395718468"}},
       std::nullopt,
       0},
      {"randomized/007:hang", Runner::Randomized, {{"VRK_RANDOM_SEED", "7"}}, Fault::Kind::Hang, 0},
      {"randomized/VRK_RANDOM_SEED=7:hang", Runner::Randomized, {{"VRK_RANDOM_SEED", "0007"}}, Fault::Kind::Hang, 0},
  };
  for (const Case& c : cases) {
    // The launch and the rules come from separate environments: env is what the conditions are
    // tested against, and the second one carries nothing but the rule text.
    Environment env = environment(c.variables);
    Result<std::vector<FaultRule>, ConfigError> rules = parse_faults(environment({{"VRK_SIM_FAULT", c.rules}}));
    ASSERT_TRUE(rules) << describe(rules.error());
    // None of these rules has a chance, so the seed given here does not affect the outcome.
    FaultDraws draws(0);
    std::optional<Fault> fault = select_fault(*rules, c.runner, env, draws);
    ASSERT_EQ(fault.has_value(), c.kind.has_value()) << c.rules;
    if (!fault) continue;
    EXPECT_EQ(fault->kind, *c.kind) << c.rules;
    EXPECT_EQ(fault->number, c.number) << c.rules;
  }
}

// These rules fail in parse_faults itself, which is not told the runner, so they are refused
// whichever runner is launched. Rules that are well formed but useless get past it and are the
// subject of the next test.
TEST(FaultRules, MalformedRulesAreConfigErrors) {
  struct Case {
    std::string rules;
    std::string reason;
  };
  // A trailing ";" leaves an empty last rule, which is refused rather than ignored. An exit code
  // of 0 would look like success, and 256 would wrap to 0 because a process status keeps 8 bits.
  // Signal 19 stops a process on Linux instead of ending it, and 9 ends it without a core, so it
  // suits signal but not core. The chance is all the text after the first "@", which is why
  // "20%@30%" is quoted as one piece.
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
      {"host:delay=0", "delay must be 1 to 600000 milliseconds"},
      {"host:delay=600001", "delay must be 1 to 600000 milliseconds"},
      {"host:delay=", "delay must be 1 to 600000 milliseconds"},
      {"host:delay=1.5", "delay must be 1 to 600000 milliseconds"},
      {"host:delay=-5", "delay must be 1 to 600000 milliseconds"},
      {"host:delay=2s", "delay must be 1 to 600000 milliseconds"},
      {"host:@20%", "\"@\" needs a fault before it, as in exit=1@20%"},
      {"host:exit=1@", "chance \"\" is not a whole percentage from 1 to 99, as in @20%"},
      {"host:exit=1@0%", "chance \"0%\" is not a whole percentage from 1 to 99, as in @20%"},
      {"host:exit=1@100%", "chance \"100%\" is not a whole percentage from 1 to 99, as in @20%"},
      {"host:exit=1@20", "chance \"20\" is not a whole percentage from 1 to 99, as in @20%"},
      {"host:exit=1@2.5%", "chance \"2.5%\" is not a whole percentage from 1 to 99, as in @20%"},
      {"host:exit=1@ 20%", "chance \" 20%\" is not a whole percentage from 1 to 99, as in @20%"},
      {"host:exit=1@20%@30%", "chance \"20%@30%\" is not a whole percentage from 1 to 99, as in @20%"},
      // The fault before the chance is checked as any other.
      {"host:exit=0@20%", "exit code must be 1 to 255"},
      {"host:delay=0@50%", "delay must be 1 to 600000 milliseconds"},
      {"host:no-profile@50%", "no-profile applies to gemm only"},
      {"any:explode@50%", "unknown fault \"explode\""},
  };
  for (const Case& c : cases) {
    Result<std::vector<FaultRule>, ConfigError> rules = parse_faults(environment({{"VRK_SIM_FAULT", c.rules}}));
    ASSERT_FALSE(rules) << c.rules;
    // Here the message quotes the variable's full text in the usual form for a bad value. The
    // check for rules that cannot fire words it differently and quotes the single rule.
    EXPECT_EQ(describe(rules.error()), "VRK_SIM_FAULT=\"" + c.rules + "\": " + c.reason);
  }
}

// Two stages are checked: parse_faults accepts the rules, then check_fault_rules refuses them for
// the runners they address. Without that refusal a misspelt rule would look like a launch that
// passed.
TEST(FaultRules, RulesThatCanNeverFireExitTwoNamingTheRule) {
  struct Case {
    std::string rules;
    std::vector<Runner> runners;  // every runner that refuses them
    std::string reason;
  };
  const std::vector<Runner> all = {Runner::Hardware, Runner::Host, Runner::Randomized, Runner::Gemm};
  // A rule for one runner is refused by that runner alone, and one for "any" by all four. Some
  // rules fail only through a combination: VRK_GRAPH_TEST and VRK_RANDOM_SEED are both known
  // names, but no runner reads the two together. Likewise only host reads VRK_HOST_TEST_TILE while
  // profile faults are for gemm, so no launch can meet both.
  const Case cases[] = {
      {"hardware/reducton:exit=1", {Runner::Hardware}, "no graph test \"reducton\""},
      {"hardware/VRK_GRAPH_TEST=Reduction:hang", {Runner::Hardware}, "no graph test \"Reduction\""},
      {"randomized/0x:exit=1", {Runner::Randomized}, "no seed \"0x\""},
      {"randomized/0x1ffffffffffffffff:exit=1", {Runner::Randomized}, "no seed \"0x1ffffffffffffffff\""},
      {"randomized/VRK_RANDOM_SEED=0xg:exit=1@50%", {Runner::Randomized}, "no seed \"0xg\""},
      {"any/VRK_RANDOM_SEED=x10:delay=5", all, "no seed \"x10\""},
      {"any/VRK_CARD=card 2:exit=1", all, "no card \"card 2\""},
      {"host/VRK_SIM_FAULT_SEED=1:exit=1", {Runner::Host}, "host does not read VRK_SIM_FAULT_SEED"},
      {"any/VRK_SIM_CARDS_DIR=cards:exit=1", all, "no runner reads VRK_SIM_CARDS_DIR"},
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
    // Takes the text after the last ";". Without one, rfind gives npos, and adding 1 wraps it to
    // 0, so the whole text is used. A case with several rules must therefore put the refused one
    // last.
    const std::string bad_rule = c.rules.substr(c.rules.rfind(';') + 1);
    const std::string line = "VRK_SIM_FAULT rule \"" + bad_rule + "\": " + c.reason;
    for (const Runner runner : all) {
      const bool refuses = std::find(c.runners.begin(), c.runners.end(), runner) != c.runners.end();
      Result<std::vector<FaultRule>, ConfigError> rules = parse_faults(environment({{"VRK_SIM_FAULT", c.rules}}));
      // The parse has to succeed for the case to mean anything: a failure here would show that the
      // rule was malformed, not that it could never fire.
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

// The counterpart of the test above: it guards against the check growing too strict. Every rule is
// tried with every runner, including those it does not address, since one setting may be shared by
// a whole suite of launches.
TEST(FaultRules, RulesThatSomeLaunchCanFireAreKept) {
  // Several entries sit on a limit that must stay allowed: the largest 64-bit seed in hexadecimal,
  // a delay of 600000 ms, and chances of 1% and 99%. "any:no-profile" is kept for the other
  // runners although it changes nothing for them, because gemm can act on it.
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
      "any/VRK_CARD=2:exit=1",
      "gemm/VRK_CARD=rack-1:gpu.0_a:exit=1@20%",
      "randomized/0x56524b2d53544143:exit=1",
      "randomized/VRK_RANDOM_SEED=0XFFFFFFFFFFFFFFFF:hang",
      "any/VRK_RANDOM_SEED=0x0:delay=600000",
      "hardware/fanout:delay=1@1%;any:mismatch@99%",
  };
  for (const std::string& text : rules) {
    Result<std::vector<FaultRule>, ConfigError> parsed = parse_faults(environment({{"VRK_SIM_FAULT", text}}));
    ASSERT_TRUE(parsed) << describe(parsed.error());
    for (const Runner runner : {Runner::Hardware, Runner::Host, Runner::Randomized, Runner::Gemm}) {
      std::optional<ConfigError> refused = check_fault_rules(*parsed, runner);
      // The streamed text is evaluated only when the expectation fails, so refused is not read
      // while it is empty.
      EXPECT_FALSE(refused) << describe(*refused);
    }
  }
}

// Uses only the kinds that apply_fault turns into options. The process faults would end or block
// the test itself.
TEST(FaultRules, DataFaultsBecomeOptionsOfTheirRunnerOnly) {
  const Environment none;
  Options gemm = detail::apply_fault(Runner::Gemm, Fault{Fault::Kind::Profile, 0, ProfileFault::ZeroClock}, none);
  EXPECT_EQ(gemm.profile_fault, ProfileFault::ZeroClock);
  Options host = detail::apply_fault(Runner::Host, Fault{Fault::Kind::Profile, 0, ProfileFault::ZeroClock}, none);
  // The fault is dropped for host, not reported: profile_fault stays empty, and the run goes on as
  // if no rule had matched.
  EXPECT_EQ(host.profile_fault, std::nullopt);
  EXPECT_FALSE(detail::apply_fault(Runner::Gemm, Fault{Fault::Kind::NoProfile}, none).write_profile);
  // For a runner other than gemm, write_profile keeps its normal value of true even though the
  // fault is present.
  EXPECT_TRUE(detail::apply_fault(Runner::Randomized, Fault{Fault::Kind::NoProfile}, none).write_profile);
  EXPECT_TRUE(detail::apply_fault(Runner::Hardware, Fault{Fault::Kind::Mismatch}, none).corrupt);
}

// Plays whole launches with corrupted data, to show that the comparison at the end of a run really
// detects a wrong result. A run that skipped its check would return success here and fail the
// test.
TEST(FaultRules, InjectedMismatchIsCaughtByEveryScenario) {
  const std::pair<Runner, Variables> launches[] = {
      {Runner::Hardware, {{"VRK_GRAPH_TEST", "reduction"}}},
      {Runner::Hardware, {{"VRK_GRAPH_TEST", "multicast"}}},
      {Runner::Host, {{"VRK_HOST_TEST_TILES", "1471,274"}, {"VRK_HOST_TEST_BYTES", "64"}}},
      {Runner::Host, {{"VRK_HOST_TEST_COMPUTE_RELAY", "1"}}},
      {Runner::Randomized, {{"VRK_RANDOM_SEED", "6220116693395718467"}}},
  };
  // The loop variables are copies, so the fault can be added to the variables without touching the
  // const table.
  for (auto [runner, variables] : launches) {
    variables["VRK_SIM_FAULT"] = "any:mismatch";
    Played run = play(runner, variables);
    EXPECT_EQ(run.status, kExitMismatch) << run.output;
    // Only the start of the line is fixed. The tile and the values depend on the scenario, so the
    // rest is left open.
    EXPECT_TRUE(run.output.starts_with(std::string(program_name(runner)) + ": data mismatch on tile ")) << run.output;
    // Exactly one newline means one line of output: a run reports a single mismatch and prints
    // nothing after it.
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << run.output;
  }
}

// Card 2 is locked for the whole test, and card 3 is free. The launches run in order against the
// same folder, so the later ones also depend on the earlier ones having released what they took.
TEST(CardClaim, ABusyCardRefusesEveryRunnerBeforeAnythingElse) {
  CardsFolder folder;
  folder.hold("2");
  const std::string cards = folder.cards().string();
  struct Case {
    Runner runner;
    Variables variables;
    int status;
    std::string output;
  };
  // The refused launches carry a second reason to fail, so the status shows which came first. A
  // mismatch fault would give kExitMismatch and VRK_SIM_VERBOSE=yes would give kExitConfig;
  // kExitCard in both cases means the claim was tried before either was looked at.
  const Case cases[] = {
      {Runner::Host, {{"VRK_CARD", "2"}}, kExitCard, "vrk-host-e2e: card 2 is busy: another runner is using it\n"},
      // The claim comes before faults and before every other variable.
      {Runner::Hardware,
       {{"VRK_CARD", "2"}, {"VRK_GRAPH_TEST", "fanout"}, {"VRK_SIM_FAULT", "any:mismatch"}},
       kExitCard,
       "vrk-hardware-e2e: card 2 is busy: another runner is using it\n"},
      {Runner::Gemm,
       {{"VRK_CARD", "2"}, {"VRK_SIM_VERBOSE", "yes"}},
       kExitCard,
       "vrk-gemm-e2e: card 2 is busy: another runner is using it\n"},
      {Runner::Host, {{"VRK_CARD", "3"}}, kExitSuccess, ""},
      // Released when the runner is done: the next one on card 3 runs.
      {Runner::Host, {{"VRK_CARD", "3"}}, kExitSuccess, ""},
      // No card named, no claim taken: card 0 as before pools.
      {Runner::Host, {{"VRK_CARD", ""}}, kExitSuccess, ""},
      {Runner::Host, {}, kExitSuccess, ""},
  };
  for (const Case& c : cases) {
    Variables variables = c.variables;
    variables["VRK_SIM_CARDS_DIR"] = cards;
    Played run = play(c.runner, variables);
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_EQ(run.output, c.output);
  }
  // hold() made the file for card 2 and the first launch on card 3 made the other. A lock file
  // stays after its runner is done, and the launches without a card left none.
  EXPECT_EQ(vrk::testing::folder_names(folder.cards()), (std::vector<std::string>{"card-2.lock", "card-3.lock"}));
}

// The ids "." and ".." are allowed but would be folder names if used alone as a path. Between
// "card-" and ".lock" they become plain file names: ".." gives "card-...lock".
TEST(CardClaim, EveryIdLocksAFileInsideTheFolder) {
  CardsFolder folder;
  for (const std::string card : {".", "..", "a.b", "rack-1:gpu_0"}) {
    Played run = play(Runner::Host, {{"VRK_CARD", card}, {"VRK_SIM_CARDS_DIR", folder.cards().string()}});
    EXPECT_EQ(run.status, kExitSuccess) << run.output;
  }
  EXPECT_EQ(vrk::testing::folder_names(folder.cards()),
            (std::vector<std::string>{"card-...lock", "card-..lock", "card-a.b.lock", "card-rack-1:gpu_0.lock"}));
  // Nothing but the cards folder may appear in the root, so no id led to a file outside it.
  EXPECT_EQ(vrk::testing::folder_names(folder.root()), (std::vector<std::string>{"cards"}));

  // Without VRK_SIM_CARDS_DIR the folder is made in the temporary directory.
  Played run = play(Runner::Host, {{"VRK_CARD", "7"}, {"TMPDIR", folder.root().string()}});
  EXPECT_EQ(run.status, kExitSuccess) << run.output;
  // The fallback folder "vrk-sim-cards" is made under the TMPDIR given to the launch, so this
  // stays inside the scratch folder and does not touch the machine's real one.
  EXPECT_EQ(vrk::testing::folder_names(folder.root() / "vrk-sim-cards"), (std::vector<std::string>{"card-7.lock"}));
}

// Three ways a claim can fail before any lock is tried, each reported with the path and the
// system's own error text. They give the card status, not the configuration status, although a
// variable led there.
TEST(CardClaim, FolderAndLockFailuresExitThreeNamingThePath) {
  CardsFolder folder;
  const std::filesystem::path file = folder.root() / "file";
  std::ofstream(file) << "not a folder";
  std::filesystem::create_directory(folder.cards());
  const std::filesystem::path victim = folder.root() / "victim";
  // The link's target does not exist. Opening it with O_CREAT and following the link would create
  // the target, which is what the last check of this test looks for.
  std::filesystem::create_symlink(victim, folder.cards() / "card-2.lock");
  struct Case {
    std::string folder;
    std::string line;
  };
  // Two levels are missing here. The runner makes the cards folder itself but not its parents, so
  // creating it fails with "No such file or directory".
  const std::string missing = (folder.root() / "missing" / "cards").string();
  const std::string planted = (folder.cards() / "card-2.lock").string();
  const Case cases[] = {
      {missing, "vrk-host-e2e: cannot create the card folder " + missing + ": No such file or directory"},
      {file.string(), "vrk-host-e2e: cannot open the card folder " + file.string() + ": Not a directory"},
      // A link planted in the shared folder is not followed.
      {folder.cards().string(),
       "vrk-host-e2e: cannot open the lock of card 2 at " + planted + ": Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    Played run = play(Runner::Host, {{"VRK_CARD", "2"}, {"VRK_SIM_CARDS_DIR", c.folder}});
    EXPECT_EQ(run.status, kExitCard) << c.line;
    EXPECT_EQ(run.output, c.line + "\n");
  }
  // symlink_status does not follow links, so this is true for anything at all at that path. The
  // refused launch must have left it empty.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(victim)));
}

// One rule tied to card 2 is given to launches on two cards, as a pool with a single bad card
// would see it. The data mismatch must follow the card, not the runner.
TEST(CardClaim, CardConditionsAndTheSummaryFollowTheCard) {
  CardsFolder folder;
  const std::string cards = folder.cards().string();
  const std::string sick = "any/VRK_CARD=2:mismatch";
  Played on_two = play(Runner::Host, {{"VRK_CARD", "2"}, {"VRK_SIM_CARDS_DIR", cards}, {"VRK_SIM_FAULT", sick}});
  EXPECT_EQ(on_two.status, kExitMismatch) << on_two.output;
  EXPECT_TRUE(on_two.output.starts_with("vrk-host-e2e: data mismatch on tile 0 ")) << on_two.output;
  Played on_three = play(Runner::Host, {{"VRK_CARD", "3"}, {"VRK_SIM_CARDS_DIR", cards}, {"VRK_SIM_FAULT", sick}});
  EXPECT_EQ(on_three.status, kExitSuccess) << on_three.output;

  Played verbose = play(Runner::Host, {{"VRK_CARD", "3"}, {"VRK_SIM_CARDS_DIR", cards}, {"VRK_SIM_VERBOSE", "1"}});
  EXPECT_EQ(verbose.status, kExitSuccess);
  // With a card named, the summary puts its id before the usual text. The comparison stops before
  // the cycle counts, which another test covers.
  EXPECT_TRUE(verbose.output.starts_with("vrk-host-e2e: card 3: H2D and D2H round trip of 4 bytes")) << verbose.output;
}

// Bounds six standard deviations either side of n * p: a draw outside them
// is a fault, not chance (about one run in 500 million).
void expect_binomial(int count, int n, double p, const std::string& what) {
  const double mean = n * p;
  // For 1000 launches at 0.2 the mean is 200 and the deviation about 12.65, so spread is about
  // 76.9 and counts from 124 to 276 pass. The added 1 leaves room for rounding where the deviation
  // is small.
  const double spread = 6 * std::sqrt(n * p * (1 - p)) + 1;
  EXPECT_GE(count, mean - spread) << what;
  EXPECT_LE(count, mean + spread) << what;
}

TEST(IntermittentRules, DrawsHitTheirPercentage) {
  constexpr int kDraws = 20000;
  for (const int percent : {1, 20, 50, 99}) {
    // A fixed seed for each percentage makes the test repeat the same draws on every run. The
    // unsigned multiplication wraps at 64 bits, which is well defined and only serves to spread
    // the seeds.
    FaultDraws draws(static_cast<std::uint64_t>(percent) * 0x9e3779b97f4a7c15ull);
    int hits = 0;
    for (int i = 0; i < kDraws; ++i) hits += draws.hits(percent) ? 1 : 0;
    expect_binomial(hits, kDraws, percent / 100.0, std::to_string(percent) + "%");
  }
  // A rule written without "@" counts as a chance of 100, and such a rule must not miss even once.
  // A single miss throws, so the loop ends there instead of reporting up to 1000 failures.
  FaultDraws draws(1);
  for (int i = 0; i < 1000; ++i) {
    if (!draws.hits(100)) throw std::runtime_error("a rule without a chance missed");
  }
}

TEST(IntermittentRules, AnIntermittentFaultFailsItsShareOfLaunches) {
  // Fresh draws from the system for every launch, as a runner takes them.
  constexpr int kLaunches = 1000;
  int failed = 0;
  for (int i = 0; i < kLaunches; ++i) {
    // VRK_SIM_FAULT_SEED is left out on purpose. With a fixed seed and the same variables, all the
    // launches would draw alike and the count would be 0 or 1000.
    Played run = play(Runner::Host, {{"VRK_SIM_FAULT", "host:mismatch@20%"}});
    if (run.status == kExitMismatch) {
      ++failed;
    } else if (run.status != kExitSuccess) {
      // Any status other than success or mismatch means the launch broke in another way, and
      // counting it on either side would hide that.
      throw std::runtime_error(run.output);
    }
  }
  expect_binomial(failed, kLaunches, 0.2, "launches failed by host:mismatch@20%");
}

// Follows the list in order. The first rule needs card 1 and the environment is empty, so it is
// passed over. The second hits 30% of the time, and its misses must reach the third, which has no
// chance and takes the rest.
TEST(IntermittentRules, AMissPassesTheLaunchToTheNextRule) {
  Result<std::vector<FaultRule>, ConfigError> rules =
      parse_faults(environment({{"VRK_SIM_FAULT", "host/VRK_CARD=1:exit=1@50%;host:hang@30%;host:mismatch"}}));
  ASSERT_TRUE(rules) << describe(rules.error());
  constexpr int kLaunches = 2000;
  std::map<Fault::Kind, int> kinds;
  for (int seed = 0; seed < kLaunches; ++seed) {
    FaultDraws draws(static_cast<std::uint64_t>(seed));
    // The fault is selected but not applied, since a hang would stop the test here.
    std::optional<Fault> fault = select_fault(*rules, Runner::Host, Environment(), draws);
    ASSERT_TRUE(fault.has_value());
    ++kinds[fault->kind];
  }
  // The card rule's conditions never hold here, whatever its draws.
  EXPECT_EQ(kinds.count(Fault::Kind::Exit), 0u);
  // The mean is 600 of 2000 and the spread about 124, so counts from 477 to 723 pass.
  expect_binomial(kinds[Fault::Kind::Hang], kLaunches, 0.3, "hang");
  // The two kinds together must account for every launch, so no miss was lost between the rules.
  EXPECT_EQ(kinds[Fault::Kind::Hang] + kinds[Fault::Kind::Mismatch], kLaunches);
}

// Plays the same launch twice for each seed and expects the same status. At 50%, draws that
// ignored the seed would disagree on about half of the 64 pairs.
TEST(IntermittentRules, TheFaultSeedReplaysALaunch) {
  std::map<int, int> statuses;
  for (int seed = 0; seed < 64; ++seed) {
    const Variables variables = {{"VRK_SIM_FAULT", "host:mismatch@50%"}, {"VRK_SIM_FAULT_SEED", std::to_string(seed)}};
    const int first = play(Runner::Host, variables).status;
    EXPECT_EQ(play(Runner::Host, variables).status, first) << "seed " << seed;
    ++statuses[first];
  }
  // Both outcomes must turn up across the seeds. Without this, a draw that gave one fixed answer
  // would pass the replay check above.
  EXPECT_GT(statuses[kExitMismatch], 0);
  EXPECT_GT(statuses[kExitSuccess], 0);
}

// A seeded launch draws from the seed and its identity: the same launch the
// same every time, a launch on another card or of another attempt apart, and
// the profile's path (which names the suite's process) not at all.
TEST(IntermittentRules, ASeededLaunchDrawsFromItsIdentity) {
  // Takes the variables by value so it can add the seed to its own copy, builds new draws from
  // them, and returns the first draw at 50%. Two calls with equal variables must therefore agree.
  const auto hit = [](Runner runner, Variables variables) {
    variables["VRK_SIM_FAULT_SEED"] = "5";
    Result<FaultDraws, ConfigError> draws = fault_draws(environment(variables), runner);
    if (!draws) throw std::runtime_error(describe(draws.error()));
    return draws->hits(50);
  };
  std::map<std::string, int> by_card;
  std::map<std::string, int> by_attempt;
  for (int i = 0; i < 64; ++i) {
    const Variables on_card = {{"VRK_CARD", std::to_string(i)}, {"VRK_HOST_TEST_BYTES", "64"}};
    const bool first = hit(Runner::Host, on_card);
    EXPECT_EQ(hit(Runner::Host, on_card), first) << "card " << i;
    ++by_card[first ? "hit" : "miss"];
    // Keeps the card fixed and varies the attempt alone, from 2 to 65, so a spread in the results
    // can come only from the attempt.
    const Variables attempt = {{"VRK_CARD", "2"}, {"VRK_ATTEMPT", std::to_string(i + 2)}};
    ++by_attempt[hit(Runner::Host, attempt) ? "hit" : "miss"];
  }
  // About 32 of the 64 launches should fall on each side. More than 10 is a loose bound that still
  // fails if the card or the attempt is left out of the identity, because then all 64 would land
  // on one side. The seed is fixed, so the counts are the same on every run.
  EXPECT_GT(by_card["hit"], 10);
  EXPECT_GT(by_card["miss"], 10);
  EXPECT_GT(by_attempt["hit"], 10);
  EXPECT_GT(by_attempt["miss"], 10);
  // Compares launches that differ in the profile path alone, for the dimensions 8 to 128 in steps
  // of 8. One equal pair could be luck at 50%, but 16 equal pairs by chance would happen about
  // once in 65536.
  for (int i = 0; i < 16; ++i) {
    const std::string dimension = std::to_string(8 * (i + 1));
    EXPECT_EQ(hit(Runner::Gemm, {{"VRK_GEMM_DIMENSION", dimension}, {"VRK_PROFILE_OUTPUT", "/tmp/a-1.capnp"}}),
              hit(Runner::Gemm, {{"VRK_GEMM_DIMENSION", dimension}, {"VRK_PROFILE_OUTPUT", "/tmp/b-2.capnp"}}))
        << dimension;
  }
}

}  // namespace
}  // namespace vrk::sim
