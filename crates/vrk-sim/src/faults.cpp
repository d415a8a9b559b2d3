// VRK_SIM_FAULT: the rule grammar, its parser, the draws of intermittent
// rules and the choice of the rule that applies to a launch; see
// vrk/sim/runner.h.
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "death.h"
#include "values.h"
#include "variables.h"
#include "vrk/base/escape.h"
#include "vrk/base/file.h"
#include "vrk/sim/runner.h"

namespace vrk::sim {

using values::bad;
using values::lookup;
using values::parse_number;

namespace {

constexpr std::string_view kFaultVariable = variables::kFault;

constexpr std::uint64_t kMaxDelayMilliseconds = 600000;

// The variable a bare value in a fault target stands for.
std::optional<std::string_view> key_variable(Runner runner) {
  switch (runner) {
    case Runner::Hardware: return variables::kGraphTest;
    case Runner::Randomized: return variables::kRandomSeed;
    case Runner::Gemm: return variables::kGemmDimension;
    case Runner::Host: return std::nullopt;
  }
  return std::nullopt;
}

bool reads(Runner runner, std::string_view variable) {
  const std::span<const std::string_view> names = runner_variables(runner);
  return std::find(names.begin(), names.end(), variable) != names.end();
}

// The seed a rule names: the randomized runner's own decimal form, or the
// 0x hex form the suite prints its seeds in.
std::optional<std::uint64_t> rule_seed(std::string_view value) {
  if (value.starts_with("0x") || value.starts_with("0X")) return parse_number(value.substr(2), base::Radix::Hex);
  Result<RandomConfig, ConfigError> config = parse_random_config(Environment::of({{variables::kRandomSeed, value}}));
  if (!config) return std::nullopt;
  return config->seed;
}

// Why a key variable's `value` is never one `runner` runs with, or nullopt
// when it is. The runner's own configuration decides, given that variable
// alone: it refuses a value by naming the variable. A seed may be hex too.
std::optional<std::string> refused_key(Runner runner, std::string_view value) {
  const std::optional<std::string_view> key = key_variable(runner);
  if (!key || value.empty()) return std::nullopt;
  const Environment alone = Environment::of({{*key, value}});
  const auto refuses = [&](const auto& config) { return !config && config.error().variable == *key; };
  const std::string quoted = "\"" + base::hex_escaped(value) + "\"";
  switch (runner) {
    case Runner::Hardware:
      if (refuses(parse_graph_config(alone))) return "no graph test " + quoted;
      break;
    case Runner::Randomized:
      if (!rule_seed(value)) return "no seed " + quoted;
      break;
    case Runner::Gemm:
      if (refuses(parse_gemm_config(alone))) return "no GEMM dimension " + quoted;
      break;
    case Runner::Host: break;
  }
  return std::nullopt;
}

// Why `rule` can never fire in a launch of `runner`, or nullopt when it can.
std::optional<std::string> never_fires(const FaultRule& rule, Runner runner) {
  for (const FaultRule::Condition& condition : rule.conditions) {
    if (!reads(runner, condition.variable)) {
      return std::string(fault_name(runner)) + " does not read " + condition.variable;
    }
    if (condition.variable == key_variable(runner)) {
      if (std::optional<std::string> refused = refused_key(runner, condition.value)) return refused;
    }
    if (condition.variable == variables::kCard && !condition.value.empty() && !is_card_id(condition.value)) {
      return "no card \"" + base::hex_escaped(condition.value) + "\"";
    }
  }
  // Only an any rule gets here with a fault for another runner: the parser
  // refuses the others.
  if (runner != Runner::Gemm && rule.fault.kind == Fault::Kind::Profile) {
    return std::string("profile faults apply to gemm only");
  }
  if (runner != Runner::Gemm && rule.fault.kind == Fault::Kind::NoProfile) {
    return std::string("no-profile applies to gemm only");
  }
  return std::nullopt;
}

// Why no runner of the card can fire the any rule `rule`, or nullopt when one
// can. The reason is that of the first runner reading every variable the
// rule tests, or else names the variables no single runner reads.
std::optional<std::string> no_runner_fires(const FaultRule& rule) {
  std::optional<std::string> reason;
  for (const Runner runner : contract::kRunners) {
    std::optional<std::string> why = never_fires(rule, runner);
    if (!why) return std::nullopt;
    const bool reads_all = std::all_of(rule.conditions.begin(), rule.conditions.end(),
                                       [&](const FaultRule::Condition& c) { return reads(runner, c.variable); });
    if (reads_all && !reason) reason = std::move(why);
  }
  if (reason) return reason;
  for (const FaultRule::Condition& condition : rule.conditions) {
    if (std::none_of(std::begin(contract::kRunners), std::end(contract::kRunners),
                     [&](Runner runner) { return reads(runner, condition.variable); })) {
      return "no runner reads " + condition.variable;
    }
  }
  std::string names;
  for (const FaultRule::Condition& condition : rule.conditions) {
    names += names.empty() ? "" : ", ";
    names += condition.variable;
  }
  return "no runner reads all of " + names;
}

bool is_variable_name(std::string_view name) {
  if (name.size() <= 4 || name.substr(0, 4) != "VRK_") return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

Result<Fault, std::string> parse_fault(std::string_view text, std::optional<Runner> runner) {
  auto number_after = [&](std::string_view prefix) -> std::optional<int> {
    std::optional<std::uint64_t> value = parse_number(text.substr(prefix.size()));
    if (!value || *value > 255) return std::nullopt;
    return static_cast<int>(*value);
  };
  bool profile_runner = !runner || *runner == Runner::Gemm;
  if (text == "hang") return Fault{Fault::Kind::Hang};
  if (text.starts_with("delay=")) {
    std::optional<std::uint64_t> milliseconds = parse_number(text.substr(6));
    if (!milliseconds || *milliseconds == 0 || *milliseconds > kMaxDelayMilliseconds) {
      return vrk::err(std::string("delay must be 1 to 600000 milliseconds"));
    }
    return Fault{Fault::Kind::Delay, static_cast<int>(*milliseconds)};
  }
  if (text == "mismatch") return Fault{Fault::Kind::Mismatch};
  if (text == "no-profile") {
    if (!profile_runner) return vrk::err(std::string("no-profile applies to gemm only"));
    return Fault{Fault::Kind::NoProfile};
  }
  if (text.starts_with("exit=")) {
    std::optional<int> code = number_after("exit=");
    if (!code || *code == 0) return vrk::err(std::string("exit code must be 1 to 255"));
    return Fault{Fault::Kind::Exit, *code};
  }
  if (text.starts_with("signal=")) {
    std::optional<int> signal = number_after("signal=");
    if (!signal || !death::terminates(*signal)) {
      return vrk::err(std::string("signal must be one whose default action ends the process"));
    }
    return Fault{Fault::Kind::Signal, *signal};
  }
  if (text.starts_with("core=")) {
    std::optional<int> signal = number_after("core=");
    if (!signal || !death::dumps_core(*signal)) {
      return vrk::err(std::string("core needs a signal that dumps core (3-8, 11, 24, 25, 31)"));
    }
    return Fault{Fault::Kind::Core, *signal};
  }
  if (text.starts_with("profile=")) {
    if (!profile_runner) return vrk::err(std::string("profile faults apply to gemm only"));
    static const std::pair<std::string_view, ProfileFault> kKinds[] = {
        {"version", ProfileFault::Version},      {"tiles-1471", ProfileFault::Tiles1471},
        {"tiles-1473", ProfileFault::Tiles1473}, {"zero-clock", ProfileFault::ZeroClock},
        {"empty-tile", ProfileFault::EmptyTile}, {"no-exchange", ProfileFault::NoExchange},
        {"no-compute", ProfileFault::NoCompute}, {"truncated", ProfileFault::Truncated},
    };
    std::string_view kind = text.substr(8);
    for (const auto& [name, fault] : kKinds) {
      if (kind == name) return Fault{Fault::Kind::Profile, 0, fault};
    }
    return vrk::err("unknown profile fault \"" + std::string(kind) + "\"");
  }
  return vrk::err("unknown fault \"" + std::string(text) + "\"");
}

// A seed is kept as a number too, so that its hex form matches the launch's
// decimal one; a seed that is none is left for the rule checks to refuse.
FaultRule::Condition make_condition(std::string_view variable, std::string_view value) {
  FaultRule::Condition condition{std::string(variable), std::string(value), std::nullopt};
  if (variable == variables::kRandomSeed && !value.empty()) condition.seed = rule_seed(value);
  return condition;
}

// "P%" after the "@" of an intermittent fault: P from 1 to 99.
std::optional<int> parse_percent(std::string_view text) {
  if (!text.ends_with('%')) return std::nullopt;
  std::optional<std::uint64_t> percent = parse_number(text.substr(0, text.size() - 1));
  if (!percent || *percent < 1 || *percent > 99) return std::nullopt;
  return static_cast<int>(*percent);
}

// Grammar of VRK_SIM_FAULT (rules are tried in order, the first match wins):
//   faults    = rule *( ";" rule )
//   rule      = runner *( "/" condition ) ":" fault [ "@" 1-99 "%" ]
//   runner    = "hardware" / "host" / "randomized" / "gemm" / "any"
//   condition = VALUE                 ; the runner's key variable equals VALUE
//             / "VRK_" NAME "=" VALUE  ; that variable equals VALUE, "" = unset
//   fault     = "exit=" 1-255 / "signal=" N / "core=" N / "hang" / "mismatch"
//             / "delay=" 1-600000 / "no-profile" / "profile=" KIND
// Key variables: VRK_GRAPH_TEST, VRK_RANDOM_SEED, VRK_GEMM_DIMENSION; the
// host runner has none. A seed may be written 0x and hex. "@P%" makes the
// rule match P launches in a hundred of those it matches otherwise. Values
// cannot hold ";" or "/"; the fault follows the last ":".
Result<FaultRule, std::string> parse_rule(std::string_view text) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return vrk::err("rule \"" + std::string(text) + "\" has no \":\" before its fault");
  }
  std::vector<std::string_view> target = base::split(text.substr(0, colon), '/');
  FaultRule rule;
  rule.text = std::string(text);
  static const std::pair<std::string_view, Runner> kRunners[] = {{"hardware", Runner::Hardware},
                                                                 {"host", Runner::Host},
                                                                 {"randomized", Runner::Randomized},
                                                                 {"gemm", Runner::Gemm}};
  bool known = target[0] == "any";
  for (const auto& [name, runner] : kRunners) {
    if (target[0] == name) {
      rule.runner = runner;
      known = true;
    }
  }
  if (!known) return vrk::err("unknown runner \"" + std::string(target[0]) + "\"");
  for (std::size_t i = 1; i < target.size(); ++i) {
    std::string_view condition = target[i];
    std::size_t equals = condition.find('=');
    if (equals != std::string_view::npos && condition.starts_with("VRK_")) {
      std::string_view name = condition.substr(0, equals);
      if (!is_variable_name(name)) return vrk::err("bad variable name \"" + std::string(name) + "\"");
      rule.conditions.push_back(make_condition(name, condition.substr(equals + 1)));
      continue;
    }
    std::optional<std::string_view> key = rule.runner ? key_variable(*rule.runner) : std::nullopt;
    if (!key || condition.empty()) {
      return vrk::err("condition \"" + std::string(condition) + "\" needs the form VRK_NAME=value here");
    }
    rule.conditions.push_back(make_condition(*key, condition));
  }
  std::string_view fault_text = text.substr(colon + 1);
  if (const std::size_t at = fault_text.find('@'); at != std::string_view::npos) {
    if (at == 0) return vrk::err(std::string("\"@\" needs a fault before it, as in exit=1@20%"));
    const std::string_view chance = fault_text.substr(at + 1);
    std::optional<int> percent = parse_percent(chance);
    if (!percent) {
      return vrk::err("chance \"" + std::string(chance) + "\" is not a whole percentage from 1 to 99, as in @20%");
    }
    rule.percent = *percent;
    fault_text = fault_text.substr(0, at);
  }
  Result<Fault, std::string> fault = parse_fault(fault_text, rule.runner);
  if (!fault) return vrk::err(fault.error());
  rule.fault = *fault;
  return rule;
}

}  // namespace

std::string_view fault_name(Runner runner) {
  switch (runner) {
    case Runner::Hardware: return "hardware";
    case Runner::Host: return "host";
    case Runner::Randomized: return "randomized";
    case Runner::Gemm: return "gemm";
  }
  return "unknown";
}

Result<std::vector<FaultRule>, ConfigError> parse_faults(const Environment& env) {
  std::vector<FaultRule> rules;
  std::optional<std::string> value = lookup(env, kFaultVariable);
  if (!value) return rules;
  for (std::string_view text : base::split(*value, ';')) {
    Result<FaultRule, std::string> rule = parse_rule(text);
    if (!rule) return vrk::err(bad(kFaultVariable, *value, rule.error()));
    rules.push_back(std::move(*rule));
  }
  return rules;
}

std::optional<ConfigError> check_fault_rules(const std::vector<FaultRule>& rules, Runner runner) {
  for (const FaultRule& rule : rules) {
    if (rule.runner && *rule.runner != runner) continue;
    std::optional<std::string> why = rule.runner ? never_fires(rule, runner) : no_runner_fires(rule);
    if (why) return ConfigError{std::string(kFaultVariable), std::nullopt, std::move(*why), rule.text};
  }
  return std::nullopt;
}

bool FaultDraws::hits(int percent) {
  if (percent >= 100) return true;
  return static_cast<int>(generator_.below(100)) < percent;
}

Result<FaultDraws, ConfigError> fault_draws(const Environment& env, Runner runner) {
  constexpr std::string_view kSeed = variables::kFaultSeed;
  if (std::optional<std::string> value = lookup(env, kSeed)) {
    std::optional<std::uint64_t> seed = parse_number(*value);
    if (!seed) return vrk::err(bad(kSeed, *value, "not an unsigned 64-bit decimal number"));
    // The launch's identity: its runner and what it was given (its card and
    // attempt included), but not where its profile goes, which names the
    // suite's process.
    std::uint64_t identity = 0xcbf29ce484222325ULL;  // FNV-1a
    const auto mix = [&](std::string_view text) {
      for (const char c : text) {
        identity ^= static_cast<unsigned char>(c);
        identity *= 0x100000001b3ULL;
      }
    };
    mix(fault_name(runner));
    for (const std::string_view name : runner_variables(runner)) {
      if (name == variables::kProfileOutput || name == variables::kVerbose) continue;
      mix("\n");
      mix(name);
      mix("=");
      mix(lookup(env, name).value_or(""));
    }
    return FaultDraws(*seed ^ (identity * 0x9e3779b97f4a7c15ULL));
  }
  std::uint64_t seed = 0;
  if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
    // Draws need only differ from launch to launch, not be unpredictable.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    seed = static_cast<std::uint64_t>(now) ^ (static_cast<std::uint64_t>(getpid()) << 32);
  }
  return FaultDraws(seed);
}

std::optional<Fault> select_fault(const std::vector<FaultRule>& rules, Runner runner, const Environment& env,
                                  FaultDraws& draws) {
  const auto holds = [&](const FaultRule::Condition& condition) {
    std::optional<std::string> value = lookup(env, condition.variable);
    // The runner reads its seed in decimal only; the rule's may be hex.
    if (condition.seed) return value && parse_number(*value) == condition.seed;
    return value.value_or("") == condition.value;
  };
  for (const FaultRule& rule : rules) {
    if (rule.runner && *rule.runner != runner) continue;
    if (!std::all_of(rule.conditions.begin(), rule.conditions.end(), holds)) continue;
    if (draws.hits(rule.percent)) return rule.fault;
  }
  return std::nullopt;
}

}  // namespace vrk::sim
