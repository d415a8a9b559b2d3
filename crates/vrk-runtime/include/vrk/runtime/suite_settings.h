// The suite's own settings: how runner output is handled, a runner's time
// limit, the file lock shared with other suite processes, the cards of the
// host, the folder of the runners and the temporary folder. Read once from
// the entry's environment snapshot, on the main thread before anything is
// listed or run; read-only after that, from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vrk/base/environment.h"
#include "vrk/result.h"

namespace vrk::e2e {

// VRK_TEST_RUNNER_OUTPUT: the runner writes to the suite's own standard
// streams (inherit, also when unset), or to pipes whose lines the suite adds
// to the test's captured output (capture).
enum class RunnerOutput { Inherit, Capture };

// VRK_RUNNER_TIMEOUT: how long a runner may live after its launch.
struct RunnerTimeout {
  std::chrono::nanoseconds limit{};
  std::string text;  // the seconds as written, for the failure message
};

// The placeholder of VRK_DEVICE_LOCK that a card's id replaces.
inline constexpr std::string_view kCardPlaceholder = "{card}";

// At most this many cards in VRK_CARDS.
inline constexpr std::size_t kMaxCards = 64;

// At most this many retries in VRK_CARD_RETRIES.
inline constexpr int kMaxCardRetries = 1000;

// A card with this many strikes is taken out of service when retries are on
// and VRK_CARD_STRIKES is not set.
inline constexpr int kDefaultCardStrikes = 2;

// The suite's own settings, by name.
inline constexpr std::string_view kRunnerOutputVariable = "VRK_TEST_RUNNER_OUTPUT";
inline constexpr std::string_view kRunnerTimeoutVariable = "VRK_RUNNER_TIMEOUT";
inline constexpr std::string_view kDeviceLockVariable = "VRK_DEVICE_LOCK";
inline constexpr std::string_view kCardsVariable = "VRK_CARDS";
inline constexpr std::string_view kRunnerDirVariable = "VRK_RUNNER_DIR";
inline constexpr std::string_view kCardRetriesVariable = "VRK_CARD_RETRIES";
inline constexpr std::string_view kCardStrikesVariable = "VRK_CARD_STRIKES";
// Set by the ctest registration of a build with cards to its resource
// file (cards.json): the test takes its card from ctest's allotment and
// refuses to run without one, which is how ctest run without the file starts
// it (ignoring its resource groups, beside every other hardware test).
inline constexpr std::string_view kCardsSpecVariable = "VRK_CARDS_SPEC";
// The run record's file, and the folder the GEMM test keeps its profile in.
inline constexpr std::string_view kRunRecordVariable = "VRK_RUN_RECORD";
inline constexpr std::string_view kProfileKeepVariable = "VRK_PROFILE_KEEP";

// Every variable the suite reads as a setting of its own, the record's
// header facts (VRK_HOST, VRK_BUILD_ID) included: none of them is a runner
// variable.
std::span<const std::string_view> suite_setting_variables();

struct SuiteSettings {
  RunnerOutput runner_output = RunnerOutput::Inherit;
  std::optional<RunnerTimeout> runner_timeout;  // none: no limit
  // VRK_DEVICE_LOCK: the file flocked with the device lock; with cards, the
  // pattern whose {card} each card's id replaces.
  std::optional<std::string> device_lock;
  std::optional<std::string> temp_dir;  // TMPDIR, whatever its value
  // The cards of this host, in the order they are taken: those of VRK_CARDS,
  // or the one card ctest allotted this test (CTEST_RESOURCE_GROUP_0_CARDS).
  // Empty: one card without an id, as without either.
  std::vector<std::string> cards;
  // The VRK_ variables of the suite's environment other than the harness's
  // settings and the suite's: what a runner inherits that may steer it (the
  // simulated card's VRK_SIM_FAULT, say), in name order.
  std::vector<std::pair<std::string, std::string>> runner_variables;
  // VRK_RUNNER_DIR: an existing folder, by its absolute path, in which the
  // runners are looked up in place of the program's own runner folder.
  std::optional<std::string> runner_dir;
  // VRK_CARD_RETRIES: how many more times a test whose body failed on a card
  // runs again from its start, each time on a card it has not used yet while
  // the pool has one; 0, the default, never.
  int card_retries = 0;
  // VRK_CARD_STRIKES: how many tests that failed on a card and passed on
  // another, or how many launches that could not start on it, take a card
  // out of service for the rest of the run; kDefaultCardStrikes when
  // retries are on and it is not set, none (never) otherwise.
  std::optional<int> card_strikes;
  // VRK_RUN_RECORD: the path of the run record, when it is to be written.
  std::optional<std::string> run_record;
  // VRK_PROFILE_KEEP: an existing folder the GEMM test moves its profile
  // into, whatever its outcome, instead of removing it.
  std::optional<std::string> profile_keep;
};

// The settings `env` gives, or the message naming the first unusable one:
// "VRK_RUNNER_TIMEOUT is `abc`, should be a positive number of seconds."
// VRK_RUNNER_DIR is looked up in the file system now: it must be a folder.
Result<SuiteSettings, std::string> read_suite_settings(const base::Environment& env);

// "VRK_RUNNER_TIMEOUT is `abc`, should be a positive number of seconds.":
// the message of a setting that cannot be used.
std::string unusable_setting(std::string_view variable, std::string_view value, std::string_view should);

// The lock file of the card `id`: `pattern` with each {card} replaced by it.
std::string card_lock_file(std::string_view pattern, std::string_view id);

}  // namespace vrk::e2e
