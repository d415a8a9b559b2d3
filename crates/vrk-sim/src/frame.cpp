// The runner frame: start-up (the card's claim, verbosity and the fault for
// this launch), the configuration failure line, acting on the fault, and the
// exit status and line of the outcome; see vrk/sim/runner.h.
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "card_claim.h"
#include "death.h"
#include "values.h"
#include "variables.h"
#include "vrk/sim/runner.h"

namespace vrk::sim {

using values::parse_switch;

// The messages below print this through data() and %s, so the name must end in a null byte.
std::string_view program_name(Runner runner) { return contract::executable(runner); }

// The tables are built once, on the first call, and kept for the life of the process, so a
// returned span stays valid. The runner's enum value is the index, so it must stay below the
// number of entries in kRunners.
std::span<const std::string_view> runner_variables(Runner runner) {
  // The contract's configuration of each runner, then what every runner reads.
  static const auto kTables = [] {
    std::array<std::vector<std::string_view>, std::size(contract::kRunners)> tables;
    for (const Runner each : contract::kRunners) {
      std::vector<std::string_view>& table = tables[static_cast<std::size_t>(each)];
      const std::span<const std::string_view> configuration = contract::configuration(each);
      table.assign(configuration.begin(), configuration.end());
      table.insert(table.end(), {variables::kCard, variables::kAttempt, variables::kVerbose});
    }
    return tables;
  }();
  return kTables[static_cast<std::size_t>(runner)];
}

Result<bool, ConfigError> parse_verbose(const Environment& env) { return parse_switch(env, variables::kVerbose); }

namespace detail {

// The first step that fails sets exit_status and ends the start. A claim already taken stays in
// the returned Start, so the card's lock is held until the caller lets that go, even when a later
// step fails.
Start start(Runner runner, const Environment& env, std::FILE* err) {
  Start start;
  Result<std::optional<std::string>, ConfigError> card = parse_card(env);
  if (!card) {
    start.exit_status = config_failed(runner, card.error(), err);
    return start;
  }
  start.card = std::move(*card);
  if (start.card) {
    // Before anything else, faults included: a runner that hangs or dies
    // slowly still holds its card.
    Result<base::UniqueFd, claim::ClaimError> claimed = claim::claim_card(*start.card, env);
    if (!claimed) {
      std::fprintf(err, "%s: %s\n", program_name(runner).data(), claim::describe(claimed.error()).c_str());
      // A busy card or an unusable lock folder gives the card status, while a malformed VRK_CARD
      // above gives the configuration status.
      start.exit_status = kExitCard;
      return start;
    }
    start.claim = std::move(*claimed);
  }
  Result<bool, ConfigError> verbose = parse_verbose(env);
  if (!verbose) {
    start.exit_status = config_failed(runner, verbose.error(), err);
    return start;
  }
  start.verbose = *verbose;
  Result<std::vector<FaultRule>, ConfigError> rules = parse_faults(env);
  if (!rules) {
    start.exit_status = config_failed(runner, rules.error(), err);
    return start;
  }
  // This looks at the whole list before a rule is picked, so a rule that cannot fire stops the
  // launch even when an earlier one would match.
  if (std::optional<ConfigError> refused = check_fault_rules(*rules, runner)) {
    start.exit_status = config_failed(runner, *refused, err);
    return start;
  }
  Result<FaultDraws, ConfigError> draws = fault_draws(env, runner);
  if (!draws) {
    start.exit_status = config_failed(runner, draws.error(), err);
    return start;
  }
  start.fault = select_fault(*rules, runner, env, *draws);
  return start;
}

int config_failed(Runner runner, const ConfigError& error, std::FILE* err) {
  std::fprintf(err, "%s: %s\n", program_name(runner).data(), describe(error).c_str());
  return kExitConfig;
}

// Exit and Hang do not come back. Signal and Core rely on die_by not returning, since their cases
// have no break.
Options apply_fault(Runner runner, const std::optional<Fault>& fault, const Environment& env) {
  Options options;
  if (!fault) return options;
  switch (fault->kind) {
    // _Exit runs no exit handlers and may leave stdio buffers unwritten, so they are flushed
    // first.
    case Fault::Kind::Exit: std::fflush(nullptr); std::_Exit(fault->number);
    case Fault::Kind::Signal: std::fflush(nullptr); death::die_by(fault->number, false, env);
    case Fault::Kind::Core: std::fflush(nullptr); death::die_by(fault->number, true, env);
    case Fault::Kind::Hang:
      // pause() returns after a handled signal, so the loop goes back to waiting.
      for (;;) pause();
    case Fault::Kind::Delay: std::this_thread::sleep_for(std::chrono::milliseconds(fault->number)); break;
    case Fault::Kind::Mismatch: options.corrupt = true; break;
    case Fault::Kind::NoProfile: options.write_profile = runner != Runner::Gemm; break;
    case Fault::Kind::Profile:
      if (runner == Runner::Gemm) options.profile_fault = fault->profile;
      break;
  }
  return options;
}

int finish(Runner runner, const Outcome& outcome, const Start& start, std::FILE* err) {
  const char* program = program_name(runner).data();
  if (outcome) {
    // Success is silent unless verbose is set; the failures below print either way.
    if (!start.verbose) return kExitSuccess;
    const std::string card = start.card ? "card " + *start.card + ": " : "";
    std::fprintf(err, "%s: %s%s\n", program, card.c_str(), outcome->c_str());
    return kExitSuccess;
  }
  const Failure& failure = outcome.error();
  if (const Mismatch* mismatch = std::get_if<Mismatch>(&failure)) {
    std::fprintf(err, "%s: %s\n", program, describe(*mismatch).c_str());
    return kExitMismatch;
  }
  if (const CardError* card = std::get_if<CardError>(&failure)) {
    std::fprintf(err, "%s: the card refused a step: %s\n", program, describe(*card).c_str());
    return kExitCard;
  }
  // std::get throws if the failure holds another type, so a new kind of Failure needs its own
  // branch above this line.
  std::fprintf(err, "%s: %s\n", program, std::get<IoFailure>(failure).message.c_str());
  return kExitCard;
}

}  // namespace detail
}  // namespace vrk::sim
