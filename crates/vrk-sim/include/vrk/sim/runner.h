// The frame the four runner executables share: their VRK_ variables, the
// claim on the card a launch names, the configuration errors that end a
// runner with status 2, fault injection through VRK_SIM_FAULT, and the
// scenario each runner plays on a fresh card. Single-threaded: a runner uses
// all of this from main only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vrk/base/environment.h"
#include "vrk/base/fd.h"
#include "vrk/base/wyrand.h"
#include "vrk/contract.h"
#include "vrk/result.h"
#include "vrk/sim.h"

namespace vrk::sim {

// Exit statuses of every runner.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitMismatch = 1;  // checked data was wrong
inline constexpr int kExitConfig = 2;    // a VRK_ variable was missing, malformed or out of range
inline constexpr int kExitCard = 3;      // the card refused a step or is busy, or the profile could not be written

// The variables a runner reads: its process's environment, taken once in
// main, or a test's. A variable set to the empty text counts as unset for
// every runner variable.
using Environment = base::Environment;

// A bad variable. `value` is empty when the variable was not set; `rule`,
// when present, is the one rule of a rule list that is at fault.
struct ConfigError {
  std::string variable;
  std::optional<std::string> value;
  std::string reason;
  std::optional<std::string> rule;
};

// One line: VRK_X="value": reason, VRK_X is not set: reason, or
// VRK_X rule "rule": reason. Control characters, quotes and backslashes of
// the value or rule are escaped.
std::string describe(const ConfigError& error);

// The runners of the contract (vrk/contract.h), which the simulated card plays.
using contract::Runner;

// "hardware", "host", "randomized", "gemm": the runner's name in VRK_SIM_FAULT.
std::string_view fault_name(Runner runner);
// "vrk-hardware-e2e" and so on: the prefix of every line a runner prints.
std::string_view program_name(Runner runner);

// The VRK_ variables `runner` reads: those of its configuration, then
// VRK_CARD, VRK_ATTEMPT and VRK_SIM_VERBOSE. (VRK_SIM_FAULT,
// VRK_SIM_FAULT_SEED and VRK_SIM_CARDS_DIR are read too, but no rule can test
// them.)
std::span<const std::string_view> runner_variables(Runner runner);

// Whether `id` can name a card: one or more letters, digits, ".", "_", "-"
// and ":".
bool is_card_id(std::string_view id);

// VRK_CARD: the card of a pool this launch runs on; nullopt when unset,
// which is card 0 with no claim taken.
Result<std::optional<std::string>, ConfigError> parse_card(const Environment& env);

// VRK_SIM_VERBOSE: "1" on; "0" or unset off.
Result<bool, ConfigError> parse_verbose(const Environment& env);

enum class Graph { Fanout, Reduction, Permutation, ReductionPermutation, Multicast };
std::string_view graph_name(Graph graph);

struct GraphConfig {
  Graph graph = Graph::Fanout;
};
// VRK_GRAPH_TEST, required.
Result<GraphConfig, ConfigError> parse_graph_config(const Environment& env);

enum class HostMode { RoundTrip, D2hOnly, RemoteD2h, ComputeRelay, Exchange, InitializedExchange };
std::string_view host_mode_name(HostMode mode);

// Room between the result ranges of a multi-tile host run, kept at a known
// content so that a copy running past its range shows.
inline constexpr std::uint32_t kHostGuardBytes = 64;

// What the host runner does. With no variable set: a round trip, H2D then
// D2H, of 4 bytes at address 0 on tile 0, the tile attached to the host
// port. Every listed tile plays the same composition at the same address.
//  - D2hOnly, RemoteD2h: a compute step fills the tile, D2H reads it back;
//    RemoteD2h insists on tiles away from the host port.
//  - Exchange: H2D, then a D2D relay to the tile 736 logical numbers on,
//    then D2H from there; InitializedExchange fills the source by compute.
//  - ComputeRelay: H2D, compute, D2D relay, compute on the receiver, D2H.
struct HostConfig {
  std::vector<Tile> tiles{0};
  std::uint32_t bytes = 4;
  std::uint32_t address = 0;
  HostMode mode = HostMode::RoundTrip;

  // Host window: one source range per tile, then per tile its result range
  // followed by a guard.
  std::uint64_t host_bytes() const;
  std::uint64_t source_offset(std::size_t index) const;
  std::uint64_t result_offset(std::size_t index) const;
};
// The VRK_HOST_TEST_ variables; every one optional.
Result<HostConfig, ConfigError> parse_host_config(const Environment& env);

struct RandomConfig {
  std::uint64_t seed = 0;
};
// VRK_RANDOM_SEED, required.
Result<RandomConfig, ConfigError> parse_random_config(const Environment& env);

struct GemmConfig {
  std::uint32_t dimension = 128;
  std::string profile_output;
};
// VRK_GEMM_DIMENSION (default 128) and VRK_PROFILE_OUTPUT, required.
Result<GemmConfig, ConfigError> parse_gemm_config(const Environment& env);

enum class ProfileFault { Version, Tiles1471, Tiles1473, ZeroClock, EmptyTile, NoExchange, NoCompute, Truncated };

struct Fault {
  enum class Kind { Exit, Signal, Core, Hang, Delay, Mismatch, NoProfile, Profile };
  Kind kind = Kind::Exit;
  int number = 0;  // exit code, signal number or milliseconds of delay
  ProfileFault profile = ProfileFault::Version;
};

// A rule matches a launch when the runner is the named one (or the rule
// says any), every condition holds, and the launch's draw falls within
// `percent`. A condition holds when the variable's text equals `value`,
// where an empty value stands for unset; a condition with a `seed` holds
// when the variable is that number in decimal.
struct FaultRule {
  std::string text;  // as written in VRK_SIM_FAULT
  std::optional<Runner> runner;
  struct Condition {
    std::string variable;
    std::string value;
    std::optional<std::uint64_t> seed;  // VRK_RANDOM_SEED's value, written in decimal or 0x hex
  };
  std::vector<Condition> conditions;
  Fault fault;
  int percent = 100;  // of the launches it matches otherwise; 1 to 99 for an intermittent rule
};

// VRK_SIM_FAULT; no rules when unset. The grammar is documented in
// faults.cpp beside the parser.
Result<std::vector<FaultRule>, ConfigError> parse_faults(const Environment& env);

// The first rule naming `runner` (or any) that can never fire, as an error
// naming the rule and why; nullopt when every such rule can. A rule naming
// `runner` can fire when `runner` reads every variable its conditions test,
// its key variable's value is one `runner` accepts, and the fault is one
// `runner` acts on; a rule naming any, when some runner of the card can.
std::optional<ConfigError> check_fault_rules(const std::vector<FaultRule>& rules, Runner runner);

// The draws of one launch that decide whether its intermittent rules match.
class FaultDraws {
 public:
  explicit FaultDraws(std::uint64_t seed) : generator_(seed) {}
  // True in `percent` of the draws out of a hundred; draws nothing for 100.
  bool hits(int percent);

 private:
  base::WyRand generator_;
};

// The draws of this launch of `runner`: fresh from the system, or with
// VRK_SIM_FAULT_SEED (a decimal number) drawn from that seed and the launch's
// identity, its runner and the values of the variables it reads (VRK_CARD and
// VRK_ATTEMPT among them; not VRK_PROFILE_OUTPUT, a path of the suite's, nor
// VRK_SIM_VERBOSE). So a seeded launch draws alike every time it is made,
// and launches that differ draw apart.
Result<FaultDraws, ConfigError> fault_draws(const Environment& env, Runner runner);

// The fault of the first rule that matches this launch; each intermittent
// rule whose conditions hold takes one draw, and when it misses, the rules
// after it are tried.
std::optional<Fault> select_fault(const std::vector<FaultRule>& rules, Runner runner, const Environment& env,
                                  FaultDraws& draws);

// What a scenario is asked to do besides its normal work.
struct Options {
  // Have the card corrupt one byte of the data the scenario checks last.
  bool corrupt = false;
  bool write_profile = true;
  std::optional<ProfileFault> profile_fault;
};

struct IoFailure {
  std::string message;
};

// A scenario's verdict: a short summary of what ran, or why it failed.
using Failure = std::variant<Mismatch, CardError, IoFailure>;
using Outcome = Result<std::string, Failure>;

inline Outcome failed(Failure failure) { return vrk::err(std::move(failure)); }

// Runs one card step inside a scenario and returns its error as the
// scenario's failure.
#define VRK_SIM_STEP(expression)                              \
  do {                                                        \
    auto vrk_sim_step_ = (expression);                        \
    if (!vrk_sim_step_) return failed(vrk_sim_step_.error()); \
  } while (false)

Outcome run_graph(const GraphConfig& config, const Options& options);
Outcome run_host(const HostConfig& config, const Options& options);
Outcome run_randomized(const RandomConfig& config, const Options& options);
// In the vrk_sim_gemm library, which alone needs Cap'n Proto.
Outcome run_gemm(const GemmConfig& config, const Options& options);

namespace detail {
struct Start {
  std::optional<int> exit_status;
  std::optional<std::string> card;
  // The lock on `card`, held for as long as this is: open, and never passed
  // to another program.
  base::UniqueFd claim;
  bool verbose = false;
  std::optional<Fault> fault;
};
// Reads VRK_CARD and claims that card first, then the rest of the frame's
// variables and the fault for this launch.
Start start(Runner runner, const Environment& env, std::FILE* err);
int config_failed(Runner runner, const ConfigError& error, std::FILE* err);
// Acts on exit, signal, core and hang faults (and does not return for
// them), waits out a delay; turns the rest into options. A core fault dumps
// into `env`'s TMPDIR.
Options apply_fault(Runner runner, const std::optional<Fault>& fault, const Environment& env);
int finish(Runner runner, const Outcome& outcome, const Start& start, std::FILE* err);
}  // namespace detail

// A whole runner: reads VRK_CARD and claims that card, reads its other
// variables, applies the fault chosen for this launch, plays the scenario
// and returns the exit status, having printed at most one line (or the
// summary with VRK_SIM_VERBOSE=1) on `err`. The claim lasts until it
// returns, which for a runner's main is its exit; a fault that ends or
// stops the process keeps it until the process is gone.
template <class Parse, class Run>
int runner_main(Runner runner, const Environment& env, Parse parse, Run run, std::FILE* err = stderr) {
  detail::Start start = detail::start(runner, env, err);
  if (start.exit_status) return *start.exit_status;
  auto config = parse(env);
  if (!config) return detail::config_failed(runner, config.error(), err);
  Options options = detail::apply_fault(runner, start.fault, env);
  return detail::finish(runner, run(*config, options), start, err);
}

}  // namespace vrk::sim
