// Runner variables, fault injection and exit statuses; see runner.h.
#include "runner.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <set>

namespace vrk::sim {
namespace {

// Turns VRK_ environment variables into checked configurations, and turns fault rules and run
// outcomes into the way the process ends. Configuration text is read through lookup, and a parse
// function returns either a finished value or a ConfigError, which describe renders as one line
// for the user. In detail, start reads the verbosity and the fault rules and keeps the first rule
// that matches. apply_fault takes that fault and either ends or blocks the process at once or
// returns options that alter the run, and finish maps the outcome to a message and an exit status.
// The environment is passed in as a callable, so the parsers hold no state of their own between
// calls.
constexpr std::string_view kFaultVariable = "VRK_SIM_FAULT";

// The variable's text, with the empty text taken as unset.
std::optional<std::string> lookup(const Environment& env, std::string_view name) {
  std::optional<std::string> value = env(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

ConfigError bad(std::string_view variable, const std::string& value, std::string reason) {
  return ConfigError{std::string(variable), value, std::move(reason)};
}

// The absent value is what makes describe print "is not set" instead of quoting a text, so this
// also serves variables that were set but empty.
ConfigError missing(std::string_view variable, std::string reason) {
  return ConfigError{std::string(variable), std::nullopt, std::move(reason)};
}

// The whole text must be one number in the given base. An empty text, a trailing character or a
// value beyond 64 bits gives nothing, so "12x" is refused rather than read as 12.
std::optional<std::uint64_t> parse_number(std::string_view text, int base) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // from_chars stops quietly at the first character that is no digit, so the end pointer has to be
  // compared as well as the error code.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // from_chars takes no sign, blank or prefix for an unsigned type, so a
  // value that parsed to its end was digits only.
  return value;
}

std::optional<Tile> parse_tile(std::string_view text) {
  std::optional<std::uint64_t> value = parse_number(text, 10);
  // The range is checked on the 64-bit value, before the cast could cut a large number down to a
  // valid tile.
  if (!value || *value >= kTileCount) return std::nullopt;
  return static_cast<Tile>(*value);
}

Result<bool, ConfigError> parse_switch(const Environment& env, std::string_view name) {
  std::optional<std::string> value = lookup(env, name);
  if (!value || *value == "0") return false;
  if (*value == "1") return true;
  return vrk::err(bad(name, *value, "expected 1 or 0"));
}

// Makes a value printable inside double quotes on one line. A newline becomes \x0a, while bytes
// from 0x80 up pass through, so UTF-8 text stays readable.
std::string escaped(std::string_view text) {
  std::string out;
  // The bytes are taken as unsigned because a negative char would pass the test for control
  // characters and then index kDigits out of range.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      static constexpr char kDigits[] = "0123456789abcdef";
      out += "\\x";
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Returns at least one part, and keeps empty ones: "a;;b" gives "a", "" and "b", and an empty text
// gives one empty part. Callers rely on this to index the first part and to report stray
// separators. The parts are views into text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// The variable a bare value in a fault target stands for.
std::optional<std::string_view> key_variable(Runner runner) {
  switch (runner) {
    case Runner::Hardware:
      return "VRK_GRAPH_TEST";
    case Runner::Randomized:
      return "VRK_RANDOM_SEED";
    case Runner::Gemm:
      return "VRK_GEMM_DIMENSION";
    // No key variable exists here, so parse_rule accepts only the VRK_NAME=value form for this
    // runner.
    case Runner::Host:
      return std::nullopt;
  }
  return std::nullopt;
}

bool is_variable_name(std::string_view name) {
  // The prefix alone is not a name; at least one character has to follow it.
  if (name.size() <= 4 || name.substr(0, 4) != "VRK_") return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Signals whose default action ends the process, and those among them that
// also dump core.
bool terminates(int signal) {
  static const std::set<int> kNotTerminating = {SIGCHLD, SIGCONT, SIGSTOP, SIGTSTP,
                                                SIGTTIN, SIGTTOU, SIGURG,  SIGWINCH};
  // The standard signals are judged by exclusion. Numbers between 31 and SIGRTMIN fall through to
  // the next line and are refused, since the C library may keep them for itself.
  if (signal >= 1 && signal <= 31) return !kNotTerminating.contains(signal);
  return signal >= SIGRTMIN && signal <= SIGRTMAX;
}

bool dumps_core(int signal) {
  static const std::set<int> kCore = {SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                                      SIGFPE,  SIGSEGV, SIGXCPU, SIGXFSZ, SIGSYS};
  return kCore.contains(signal);
}

// Reads the part of a rule after its colon. The runner is empty for "any", which admits the faults
// that concern gemm only; apply_fault then gives them no effect on the other runners.
Result<Fault, std::string> parse_fault(std::string_view text, std::optional<Runner> runner) {
  // Must be called only after starts_with has confirmed the prefix, because substr throws when the
  // text is shorter. The cap of 255 is the largest exit status a process can report.
  auto number_after = [&](std::string_view prefix) -> std::optional<int> {
    std::optional<std::uint64_t> value = parse_number(text.substr(prefix.size()), 10);
    if (!value || *value > 255) return std::nullopt;
    return static_cast<int>(*value);
  };
  bool profile_runner = !runner || *runner == Runner::Gemm;
  if (text == "hang") return Fault{Fault::Kind::Hang};
  if (text == "mismatch") return Fault{Fault::Kind::Mismatch};
  if (text == "no-profile") {
    if (!profile_runner) return vrk::err(std::string("no-profile applies to gemm only"));
    return Fault{Fault::Kind::NoProfile};
  }
  if (text.starts_with("exit=")) {
    std::optional<int> code = number_after("exit=");
    // Status 0 would look like success, so it is no fault.
    if (!code || *code == 0) return vrk::err(std::string("exit code must be 1 to 255"));
    return Fault{Fault::Kind::Exit, *code};
  }
  if (text.starts_with("signal=")) {
    std::optional<int> signal = number_after("signal=");
    // A signal that is ignored or only stops the process by default would leave it alive, so such
    // numbers are refused here rather than when the fault is applied.
    if (!signal || !terminates(*signal)) {
      return vrk::err(std::string("signal must be one whose default action ends the process"));
    }
    return Fault{Fault::Kind::Signal, *signal};
  }
  if (text.starts_with("core=")) {
    std::optional<int> signal = number_after("core=");
    if (!signal || !dumps_core(*signal)) {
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
    // 8 is the length of "profile=".
    std::string_view kind = text.substr(8);
    for (const auto& [name, fault] : kKinds) {
      if (kind == name) return Fault{Fault::Kind::Profile, 0, fault};
    }
    return vrk::err("unknown profile fault \"" + std::string(kind) + "\"");
  }
  return vrk::err("unknown fault \"" + std::string(text) + "\"");
}

// Grammar of VRK_SIM_FAULT (rules are tried in order, the first match wins):
//   faults    = rule *( ";" rule )
//   rule      = runner *( "/" condition ) ":" fault
//   runner    = "hardware" / "host" / "randomized" / "gemm" / "any"
//   condition = VALUE                 ; the runner's key variable equals VALUE
//             / "VRK_" NAME "=" VALUE  ; that variable equals VALUE, "" = unset
//   fault     = "exit=" 1-255 / "signal=" N / "core=" N / "hang" / "mismatch"
//             / "no-profile" / "profile=" KIND
// Key variables: VRK_GRAPH_TEST, VRK_RANDOM_SEED, VRK_GEMM_DIMENSION; the
// host runner has none. Values cannot hold ";", "/" or ":".
Result<FaultRule, std::string> parse_rule(std::string_view text) {
  // The last colon divides the rule, so everything after it is the fault and everything before it
  // is the target. For "gemm/64:exit=3" the target is "gemm/64" and the fault is "exit=3".
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return vrk::err("rule \"" + std::string(text) + "\" has no \":\" before its fault");
  }
  std::vector<std::string_view> target = split(text.substr(0, colon), '/');
  FaultRule rule;
  static const std::pair<std::string_view, Runner> kRunners[] = {{"hardware", Runner::Hardware},
                                                                 {"host", Runner::Host},
                                                                 {"randomized", Runner::Randomized},
                                                                 {"gemm", Runner::Gemm}};
  // "any" leaves rule.runner empty, which select_fault reads as a match for each runner. target[0]
  // exists even for an empty target, because split returns at least one part.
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
    // Both tests are needed: a condition with "=" but no VRK_ prefix is taken as a bare value of
    // the key variable, and so is one with the prefix but no "=".
    if (equals != std::string_view::npos && condition.starts_with("VRK_")) {
      std::string_view name = condition.substr(0, equals);
      if (!is_variable_name(name)) return vrk::err("bad variable name \"" + std::string(name) + "\"");
      // The value may be empty. "VRK_GRAPH_TEST=" then matches when that variable is unset or
      // empty.
      rule.conditions.push_back({std::string(name), std::string(condition.substr(equals + 1))});
      continue;
    }
    // A bare value is stored as an ordinary condition on the key variable, so "gemm/64" becomes
    // VRK_GEMM_DIMENSION equal to "64" and select_fault needs no special case. With "any" there is
    // no single key variable, so the full form is required.
    std::optional<std::string_view> key = rule.runner ? key_variable(*rule.runner) : std::nullopt;
    if (!key || condition.empty()) {
      return vrk::err("condition \"" + std::string(condition) + "\" needs the form VRK_NAME=value here");
    }
    rule.conditions.push_back({std::string(*key), std::string(condition)});
  }
  Result<Fault, std::string> fault = parse_fault(text.substr(colon + 1), rule.runner);
  if (!fault) return vrk::err(fault.error());
  rule.fault = *fault;
  return rule;
}

// Undoes an ignored, handled or blocked state that would keep the signal from ending the process.
// Ignored and blocked signals are inherited across exec, so this matters even if the program never
// touched them. The disposition is reset before unblocking, so a signal already pending takes its
// default action.
void default_disposition(int signal) {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

[[noreturn]] void die_by(int signal, bool core) {
  struct rlimit limit = {};
  // The current limits are read first because setrlimit sets both of them, and the hard limit has
  // to be passed back unchanged.
  getrlimit(RLIMIT_CORE, &limit);
  if (core) {
    // As large a core as the hard limit allows; with a hard limit of 0, or a
    // system that does not write cores, the process dies without one.
    limit.rlim_cur = limit.rlim_max;
    // The kernel writes no core for a process marked as not dumpable, whatever its limit.
    prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    // A core pattern with a relative path writes into the working
    // directory; keep that out of the caller's tree.
    const char* tmp = std::getenv("TMPDIR");
    if (tmp == nullptr || *tmp == '\0' || chdir(tmp) != 0) {
      if (chdir("/tmp") != 0) {
        // Stay where we are; the core, if any, lands in the working directory.
      }
    }
  } else {
    // A soft limit of 0 keeps signals such as SIGSEGV from leaving a core file when only the death
    // by signal was asked for.
    limit.rlim_cur = 0;
  }
  setrlimit(RLIMIT_CORE, &limit);
  default_disposition(signal);
  raise(signal);
  // Only reached if the signal could not end the process.
  std::_Exit(128 + signal);
}

}  // namespace

// The returned callable asks the process environment on each call, so later changes to it are
// seen.
Environment process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, so the name is
    // copied first.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::string describe(const ConfigError& error) {
  if (!error.value) return error.variable + " is not set: " + error.reason;
  // The value is escaped because it comes straight from the environment and could otherwise break
  // the message over several lines.
  return error.variable + "=\"" + escaped(*error.value) + "\": " + error.reason;
}

std::string_view fault_name(Runner runner) {
  switch (runner) {
    case Runner::Hardware:
      return "hardware";
    case Runner::Host:
      return "host";
    case Runner::Randomized:
      return "randomized";
    case Runner::Gemm:
      return "gemm";
  }
  return "unknown";
}

// The names must stay views of whole string literals: config_failed and finish pass their data()
// to a %s format, which relies on the terminating zero.
std::string_view program_name(Runner runner) {
  switch (runner) {
    case Runner::Hardware:
      return "vrk-hardware-e2e";
    case Runner::Host:
      return "vrk-host-e2e";
    case Runner::Randomized:
      return "vrk-randomized-e2e";
    case Runner::Gemm:
      return "vrk-gemm-e2e";
  }
  return "vrk-runner";
}

Result<bool, ConfigError> parse_verbose(const Environment& env) {
  return parse_switch(env, "VRK_SIM_VERBOSE");
}

// These names are also the accepted values of VRK_GRAPH_TEST, since parse_graph_config compares
// against them.
std::string_view graph_name(Graph graph) {
  switch (graph) {
    case Graph::Fanout:
      return "fanout";
    case Graph::Reduction:
      return "reduction";
    case Graph::Permutation:
      return "permutation";
    case Graph::ReductionPermutation:
      return "reduction-permutation";
    case Graph::Multicast:
      return "multicast";
  }
  return "unknown";
}

Result<GraphConfig, ConfigError> parse_graph_config(const Environment& env) {
  constexpr std::string_view kVariable = "VRK_GRAPH_TEST";
  constexpr const char* kChoices =
      "expected fanout, reduction, permutation, reduction-permutation or multicast";
  std::optional<std::string> value = lookup(env, kVariable);
  if (!value) return vrk::err(missing(kVariable, kChoices));
  // A new graph must be added to this list and to kChoices as well as to graph_name, or it can be
  // named but not selected.
  for (Graph graph :
       {Graph::Fanout, Graph::Reduction, Graph::Permutation, Graph::ReductionPermutation, Graph::Multicast}) {
    if (*value == graph_name(graph)) return GraphConfig{graph};
  }
  return vrk::err(bad(kVariable, *value, std::string("unknown graph; ") + kChoices));
}

std::string_view host_mode_name(HostMode mode) {
  switch (mode) {
    case HostMode::RoundTrip:
      return "H2D and D2H round trip";
    case HostMode::D2hOnly:
      return "initialized D2H";
    case HostMode::RemoteD2h:
      return "remote initialized D2H";
    case HostMode::ComputeRelay:
      return "H2D, compute, D2D, compute, D2H";
    case HostMode::Exchange:
      return "H2D, D2D relay, D2H";
    case HostMode::InitializedExchange:
      return "initialized D2D relay, D2H";
  }
  return "unknown";
}

// The result area comes last, so the offset one past the last result is the total size. With 2
// tiles of 64 bytes and a guard of G bytes, the sources start at 0 and 64, the results at 128 and
// 192 + G, and the total is 256 + 2G.
std::uint64_t HostConfig::host_bytes() const { return result_offset(tiles.size()); }

std::uint64_t HostConfig::source_offset(std::size_t index) const { return std::uint64_t{bytes} * index; }

// Results follow all the sources, and each one is followed by its own kHostGuardBytes. The product
// is formed in 64 bits.
std::uint64_t HostConfig::result_offset(std::size_t index) const {
  return source_offset(tiles.size()) + (std::uint64_t{bytes} + kHostGuardBytes) * index;
}

// Variables that are unset keep the defaults of HostConfig. The order of the steps matters: the
// address check uses the final size, the initialized exchange refines a mode already chosen, and
// the remote and window checks need the final tile list.
Result<HostConfig, ConfigError> parse_host_config(const Environment& env) {
  constexpr std::string_view kTile = "VRK_HOST_TEST_TILE";
  constexpr std::string_view kTiles = "VRK_HOST_TEST_TILES";
  constexpr std::string_view kBytes = "VRK_HOST_TEST_BYTES";
  constexpr std::string_view kAddress = "VRK_HOST_TEST_ADDRESS";
  HostConfig config;

  std::optional<std::string> tile = lookup(env, kTile);
  std::optional<std::string> tiles = lookup(env, kTiles);
  if (tile && tiles) return vrk::err(bad(kTiles, *tiles, "cannot be combined with VRK_HOST_TEST_TILE"));
  if (tile) {
    std::optional<Tile> number = parse_tile(*tile);
    if (!number) return vrk::err(bad(kTile, *tile, "not a tile number from 0 to 1471"));
    config.tiles = {*number};
  }
  if (tiles) {
    // The default tiles must go before the listed ones are appended.
    config.tiles.clear();
    std::set<Tile> seen;
    // An empty item, as in "3,,5" or after a trailing comma, fails parse_tile and rejects the
    // whole list.
    for (std::string_view item : split(*tiles, ',')) {
      std::optional<Tile> number = parse_tile(item);
      if (!number) {
        std::string reason = "\"";
        reason += escaped(item);
        reason += "\" is not a tile number from 0 to 1471";
        return vrk::err(bad(kTiles, *tiles, std::move(reason)));
      }
      // Duplicates are found by number and not by spelling, so "7,07" is refused. The set serves
      // only this test; config.tiles keeps the order given.
      if (!seen.insert(*number).second) {
        return vrk::err(bad(kTiles, *tiles, "tile " + std::to_string(*number) + " is listed twice"));
      }
      config.tiles.push_back(*number);
    }
  }

  if (std::optional<std::string> bytes = lookup(env, kBytes)) {
    std::optional<std::uint64_t> number = parse_number(*bytes, 10);
    if (!number) return vrk::err(bad(kBytes, *bytes, "not a decimal byte count"));
    if (*number == 0) return vrk::err(bad(kBytes, *bytes, "the size must not be 0"));
    if (*number % kWordBytes != 0) return vrk::err(bad(kBytes, *bytes, "the size must be a multiple of 4"));
    // This bound also ensures that the cast to 32 bits below loses nothing.
    if (*number > kTileMemoryBytes) return vrk::err(bad(kBytes, *bytes, "the size exceeds a tile's 512 KiB"));
    config.bytes = static_cast<std::uint32_t>(*number);
  }

  if (std::optional<std::string> address = lookup(env, kAddress)) {
    std::string_view text = *address;
    std::optional<std::uint64_t> number;
    // Without the prefix the number stays empty, so a missing prefix, a bare "0x" and a bad digit
    // all end in the same error.
    if (text.starts_with("0x") || text.starts_with("0X")) number = parse_number(text.substr(2), 16);
    if (!number) return vrk::err(bad(kAddress, *address, "not a hexadecimal address with the prefix 0x"));
    if (*number % kWordBytes != 0) {
      return vrk::err(bad(kAddress, *address, "the address must be a multiple of 4"));
    }
    // The size is compared with the space left, because adding it to an address near the 64-bit
    // limit would wrap around. At 0x7fffc in 512 KiB, 4 bytes are left: a size of 4 fits and 8
    // does not. The first test keeps the subtraction from going below zero.
    if (*number > kTileMemoryBytes || config.bytes > kTileMemoryBytes - *number) {
      return vrk::err(bad(kAddress, *address,
                          std::to_string(config.bytes) + " bytes from here run past the tile's 512 KiB"));
    }
    config.address = static_cast<std::uint32_t>(*number);
  }

  struct ModeSwitch {
    std::string_view variable;
    HostMode mode;
  };
  static constexpr ModeSwitch kModes[] = {
      {"VRK_HOST_TEST_D2H_ONLY", HostMode::D2hOnly},
      {"VRK_HOST_TEST_REMOTE_D2H", HostMode::RemoteD2h},
      {"VRK_HOST_TEST_COMPUTE_RELAY", HostMode::ComputeRelay},
      {"VRK_HOST_TEST_EXCHANGE", HostMode::Exchange},
  };
  // Holds the first switch found on, so that a second one can be reported together with it.
  std::optional<std::string_view> chosen;
  for (const ModeSwitch& mode : kModes) {
    // The loop goes on after a mode is chosen, so conflicts and malformed values in later switches
    // are still reported.
    Result<bool, ConfigError> on = parse_switch(env, mode.variable);
    if (!on) return vrk::err(on.error());
    if (!*on) continue;
    if (chosen) {
      return vrk::err(bad(mode.variable, "1", "cannot be combined with " + std::string(*chosen)));
    }
    chosen = mode.variable;
    config.mode = mode.mode;
  }
  constexpr std::string_view kInitialized = "VRK_HOST_TEST_INITIALIZED_EXCHANGE";
  Result<bool, ConfigError> initialized = parse_switch(env, kInitialized);
  if (!initialized) return vrk::err(initialized.error());
  if (*initialized) {
    // This switch changes the exchange mode rather than naming one of its own, so it is kept out
    // of kModes, where it would clash with VRK_HOST_TEST_EXCHANGE.
    if (config.mode != HostMode::Exchange) {
      return vrk::err(bad(kInitialized, "1", "needs VRK_HOST_TEST_EXCHANGE=1"));
    }
    config.mode = HostMode::InitializedExchange;
  }

  if (config.mode == HostMode::RemoteD2h) {
    for (Tile remote : config.tiles) {
      // A tile with no hops is on the host port itself, and one such tile is enough to reject the
      // configuration.
      if (host_hops(remote) != 0) continue;
      std::string reason = "tile " + std::to_string(remote) +
                           " is attached to the host port; VRK_HOST_TEST_REMOTE_D2H needs remote tiles";
      // The error names the variable the tile came from. If neither was set, the tile is a
      // default, and the user is told to supply one.
      if (tiles) return vrk::err(bad(kTiles, *tiles, reason));
      if (tile) return vrk::err(bad(kTile, *tile, reason));
      return vrk::err(missing(kTile, "VRK_HOST_TEST_REMOTE_D2H needs a remote tile"));
    }
  }

  // Each size may be valid alone while the tiles together are too many, so this comes once both
  // are final. The message shows the size in effect, which may be the default.
  if (config.host_bytes() > kMaxHostBytes) {
    return vrk::err(
        bad(kBytes, std::to_string(config.bytes),
            std::to_string(config.tiles.size()) + " tiles of this size do not fit the 64 MiB host window"));
  }
  return config;
}

Result<RandomConfig, ConfigError> parse_random_config(const Environment& env) {
  constexpr std::string_view kVariable = "VRK_RANDOM_SEED";
  std::optional<std::string> value = lookup(env, kVariable);
  if (!value) return vrk::err(missing(kVariable, "expected an unsigned 64-bit decimal seed"));
  // The full 64-bit range is accepted, including 0.
  std::optional<std::uint64_t> seed = parse_number(*value, 10);
  if (!seed) return vrk::err(bad(kVariable, *value, "not an unsigned 64-bit decimal number"));
  return RandomConfig{*seed};
}

Result<GemmConfig, ConfigError> parse_gemm_config(const Environment& env) {
  constexpr std::string_view kDimension = "VRK_GEMM_DIMENSION";
  constexpr std::string_view kOutput = "VRK_PROFILE_OUTPUT";
  GemmConfig config;
  if (std::optional<std::string> value = lookup(env, kDimension)) {
    std::optional<std::uint64_t> dimension = parse_number(*value, 10);
    if (!dimension) return vrk::err(bad(kDimension, *value, "not a decimal number"));
    // With the step of 8, the accepted values run 8, 16, 24 and so on to 256; 0 is excluded by the
    // lower bound.
    if (*dimension < 8 || *dimension > 256 || *dimension % 8 != 0) {
      return vrk::err(bad(kDimension, *value, "the dimension must be a multiple of 8 from 8 to 256"));
    }
    config.dimension = static_cast<std::uint32_t>(*dimension);
  }
  std::optional<std::string> output = lookup(env, kOutput);
  if (!output) return vrk::err(missing(kOutput, "expected the path of the profile file to write"));
  // back() needs a non-empty string, which lookup guarantees by treating the empty text as unset.
  if (output->back() == '/') return vrk::err(bad(kOutput, *output, "names a folder, not a file"));
  config.profile_output = *output;
  return config;
}

// An unset variable gives an empty list, which is no error. One malformed rule rejects them all,
// even if an earlier rule would have matched, and so does a trailing ";", since it leaves an empty
// rule.
Result<std::vector<FaultRule>, ConfigError> parse_faults(const Environment& env) {
  std::vector<FaultRule> rules;
  std::optional<std::string> value = lookup(env, kFaultVariable);
  if (!value) return rules;
  for (std::string_view text : split(*value, ';')) {
    Result<FaultRule, std::string> rule = parse_rule(text);
    if (!rule) return vrk::err(bad(kFaultVariable, *value, rule.error()));
    rules.push_back(std::move(*rule));
  }
  return rules;
}

// The order of the rules decides, so a specific rule has to stand before a general one: in
// "gemm/64:hang;any:exit=3", gemm with dimension 64 hangs and other runs exit with 3.
std::optional<Fault> select_fault(const std::vector<FaultRule>& rules, Runner runner,
                                  const Environment& env) {
  for (const FaultRule& rule : rules) {
    if (rule.runner && *rule.runner != runner) continue;
    // A rule without conditions stays true and matches on its runner alone.
    bool all = true;
    for (const FaultRule::Condition& condition : rule.conditions) {
      // Going through lookup makes unset and empty variables equal, which is what lets an empty
      // condition value mean "unset". Values are compared as text, so "064" does not match "64".
      all = all && lookup(env, condition.variable).value_or("") == condition.value;
    }
    if (all) return rule.fault;
  }
  return std::nullopt;
}

// Steps the state by an odd constant, so it passes through all 2^64 values before repeating, then
// multiplies it with a masked copy of itself and folds the two halves of the 128-bit product
// together. The same starting state gives the same sequence.
std::uint64_t Wyrand::next() {
  state_ += 0x2d358dccaa6c78a5ull;
  unsigned __int128 product = static_cast<unsigned __int128>(state_) * (state_ ^ 0x8bb84b93962eacc9ull);
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

// Both bounds are included, and low must not exceed high.
std::uint32_t Wyrand::between(std::uint32_t low, std::uint32_t high) {
  // The count is widened to 64 bits because the full 32-bit range has 2^32 values, one more than
  // 32 bits can hold. That case needs no scaling and returns a raw draw.
  std::uint64_t n = std::uint64_t{high} - low + 1;
  if (n > 0xffffffffull) return low + static_cast<std::uint32_t>(next());
  // Multiply-high with rejection, so every value is equally likely.
  std::uint64_t m = (next() & 0xffffffffull) * n;
  // For between(1, 6), n is 6 and the threshold is 2^32 mod 6, which is 4: products whose low half
  // is below 4 are drawn again. A draw of 0x80000001 gives a high half of 3 and a low half of 6,
  // so it is kept and yields 4. The outer test avoids the division when the low half is at least
  // n, since the threshold is below n.
  if ((m & 0xffffffffull) < n) {
    std::uint64_t threshold = (0x100000000ull - n) % n;
    while ((m & 0xffffffffull) < threshold) m = (next() & 0xffffffffull) * n;
  }
  return low + static_cast<std::uint32_t>(m >> 32);
}

namespace detail {

// A set exit_status means the configuration was refused and already reported, so it has to be
// looked at before the other fields. The fault is only selected here; apply_fault carries it out.
Start start(Runner runner, const Environment& env, std::FILE* err) {
  Start start;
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
  start.fault = select_fault(*rules, runner, env);
  return start;
}

int config_failed(Runner runner, const ConfigError& error, std::FILE* err) {
  std::fprintf(err, "%s: %s\n", program_name(runner).data(), describe(error).c_str());
  return kExitConfig;
}

// Exit, signal, core and hang do not return. The other faults only change the options, and no
// fault leaves them at their defaults.
Options apply_fault(Runner runner, const std::optional<Fault>& fault) {
  Options options;
  if (!fault) return options;
  switch (fault->kind) {
    case Fault::Kind::Exit:
      // _Exit and death by a signal both skip the flushing of stdio buffers, so output written so
      // far would be lost without this.
      std::fflush(nullptr);
      std::_Exit(fault->number);
    case Fault::Kind::Signal:
      std::fflush(nullptr);
      die_by(fault->number, false);
    case Fault::Kind::Core:
      std::fflush(nullptr);
      die_by(fault->number, true);
    case Fault::Kind::Hang:
      // pause returns after a handled signal, so it is repeated to keep the process hanging.
      for (;;) pause();
    case Fault::Kind::Mismatch:
      options.corrupt = true;
      break;
    case Fault::Kind::NoProfile:
      // An "any" rule can bring this fault to a runner other than gemm, where the option stays
      // true.
      options.write_profile = runner != Runner::Gemm;
      break;
    case Fault::Kind::Profile:
      if (runner == Runner::Gemm) options.profile_fault = fault->profile;
      break;
  }
  return options;
}

// The exit status tells the kinds of failure apart: a mismatch has its own, while a refused card
// step and an I/O failure share kExitCard. Success prints its text only when verbose.
int finish(Runner runner, const Outcome& outcome, bool verbose, std::FILE* err) {
  const char* program = program_name(runner).data();
  if (outcome) {
    if (verbose) std::fprintf(err, "%s: %s\n", program, outcome->c_str());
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
  // Only IoFailure is left at this point. A further alternative in Failure would need its own
  // branch above, since std::get throws on the wrong one.
  std::fprintf(err, "%s: %s\n", program, std::get<IoFailure>(failure).message.c_str());
  return kExitCard;
}

}  // namespace detail
}  // namespace vrk::sim
