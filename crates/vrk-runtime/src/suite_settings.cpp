// The suite's settings; see vrk/runtime/suite_settings.h.
#include "vrk/runtime/suite_settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include "vrk/base/file.h"
#include "vrk/base/os_error.h"
#include "vrk/harness.h"
#include "vrk/record.h"

namespace vrk::e2e {
namespace {

// Longer limits are kept as this one: over thirty years is no limit.
constexpr std::uint64_t kLongestSeconds = 1'000'000'000;

// Decimal seconds with an optional fraction ("2", "0.5"), above zero.
std::optional<std::chrono::nanoseconds> parse_seconds(std::string_view text) {
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  const auto digits = [](std::string_view part) {
    return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digits(whole) || (point != std::string_view::npos && !digits(fraction))) return std::nullopt;
  std::uint64_t seconds = 0;
  for (const char c : whole) {
    seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
    if (seconds > kLongestSeconds) seconds = kLongestSeconds + 1;
  }
  std::uint64_t nanos = 0;
  std::uint64_t scale = 100'000'000;
  for (const char c : fraction) {
    nanos += static_cast<std::uint64_t>(c - '0') * scale;
    scale /= 10;
  }
  if (seconds > kLongestSeconds) return std::chrono::seconds(kLongestSeconds);
  if (seconds == 0 && nanos == 0) return std::nullopt;
  return std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos);
}

std::string unusable(std::string_view variable, std::string_view value, std::string_view should) {
  return unusable_setting(variable, value, should);
}

// A decimal count from `least` to `most`, as VRK_CARD_RETRIES and
// VRK_CARD_STRIKES take it.
std::optional<int> parse_count(std::string_view text, int least, int most) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  int value = 0;
  for (const char c : text) value = value * 10 + (c - '0');
  if (value < least || value > most) return std::nullopt;
  return value;
}

// Whether `id` is a card id: letters, digits, ".", "_", "-" or ":".
bool is_card_id(std::string_view id) {
  constexpr std::string_view kAllowed = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-:";
  return !id.empty() && id.find_first_not_of(kAllowed) == std::string_view::npos;
}

// VRK_CARDS: what is wrong with `text` as a list of cards, or the cards.
Result<std::vector<std::string>, std::string> parse_cards(std::string_view text) {
  const auto unusable_cards = [&](std::string_view should) { return vrk::err(unusable(kCardsVariable, text, should)); };
  constexpr std::string_view kList =
      "a comma-separated list of card ids, each made of letters, digits, `.`, `_`, `-` or `:`";
  std::vector<std::string> cards;
  for (const std::string_view id : base::split(text, ',')) {
    if (!is_card_id(id)) return unusable_cards(kList);
    if (std::find(cards.begin(), cards.end(), id) != cards.end()) {
      return unusable_cards("a list that names each card once; `" + std::string(id) + "` is named twice");
    }
    cards.emplace_back(id);
  }
  if (cards.size() > kMaxCards) return unusable_cards("a list of at most " + std::to_string(kMaxCards) + " cards");
  return cards;
}

// The card ctest allotted this test through its resource allocation, when
// CTEST_RESOURCE_GROUP_COUNT is set and not 0: its group 0 holds one slot of
// `cards`, given as "id:<id>,slots:1". ctest run with a resource
// file gives every test the count, 0 to those that ask for no
// resource.
Result<std::optional<std::string>, std::string> ctest_card(const base::Environment& env) {
  constexpr std::string_view kCount = "CTEST_RESOURCE_GROUP_COUNT";
  constexpr std::string_view kCards = "CTEST_RESOURCE_GROUP_0_CARDS";
  const std::optional<std::string_view> count = env.get(kCount);
  if (!count) return std::optional<std::string>();
  if (count->empty() || count->find_first_not_of("0123456789") != std::string_view::npos) {
    return vrk::err(unusable(kCount, *count, "a number of resource groups"));
  }
  if (count->find_first_not_of('0') == std::string_view::npos) return std::optional<std::string>();
  const std::optional<std::string_view> slot = env.get(kCards);
  constexpr std::string_view kSlot = "`id:<card id>,slots:1`, the card ctest allotted this test";
  if (!slot) return vrk::err(std::string(kCards) + " is not set, should be " + std::string(kSlot) + ".");
  constexpr std::string_view kIdPrefix = "id:";
  constexpr std::string_view kSlots = ",slots:1";
  if (!slot->starts_with(kIdPrefix) || !slot->ends_with(kSlots)) return vrk::err(unusable(kCards, *slot, kSlot));
  const std::string_view id = slot->substr(kIdPrefix.size(), slot->size() - kIdPrefix.size() - kSlots.size());
  if (!is_card_id(id)) return vrk::err(unusable(kCards, *slot, kSlot));
  return std::optional<std::string>(std::string(id));
}

// A test registered to take its card from ctest (VRK_CARDS_SPEC, the
// resource file `spec`) that ctest allotted none: ctest was run
// without the file, and starts every hardware test at once.
std::string no_allotment(const base::Environment& env, std::string_view spec) {
  constexpr std::string_view kCount = "CTEST_RESOURCE_GROUP_COUNT";
  std::string should = "1, the card ctest allotted this test from the cards of `";
  should.append(spec).append("`: run ctest with `--resource-spec-file ").append(spec).append("`");
  if (const std::optional<std::string_view> count = env.get(kCount)) return unusable(kCount, *count, should);
  return std::string(kCount) + " is not set, should be " + should + ".";
}

// The VRK_ variables of `env` that are neither the harness's settings nor
// the suite's.
std::vector<std::pair<std::string, std::string>> runner_variables(const base::Environment& env) {
  const std::span<const std::string_view> harness_settings = harness::setting_variables();
  const std::span<const std::string_view> suite_settings = suite_setting_variables();
  const auto named_in = [](auto& names, std::string_view name) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
  };
  std::vector<std::pair<std::string, std::string>> variables;
  for (const auto& [name, value] : env.with_prefix("VRK_")) {
    if (named_in(harness_settings, name) || named_in(suite_settings, name)) continue;
    variables.emplace_back(name, value);
  }
  return variables;
}

// VRK_PROFILE_KEEP: what is wrong with `path` as the folder kept profiles
// go to, or nothing: it must be a folder that exists now.
std::optional<std::string> keep_folder_problem(const std::string& path) {
  constexpr std::string_view kFolder = "an existing folder to keep the GEMM test's profiles in; ";
  struct stat info {};
  if (path.empty()) return unusable(kProfileKeepVariable, path, "the path of a folder");
  if (stat(path.c_str(), &info) != 0) {
    return unusable(kProfileKeepVariable, path, std::string(kFolder) + base::os_error_text(errno));
  }
  if (!S_ISDIR(info.st_mode)) return unusable(kProfileKeepVariable, path, std::string(kFolder) + "it is not a folder");
  return std::nullopt;
}

// VRK_RUNNER_DIR: what is wrong with `path` as the folder of the runners, or
// nothing. Checked here so that a typo stops the run before any test rather
// than failing every launch with "not found".
std::optional<std::string> runner_dir_problem(const std::string& path) {
  if (!path.starts_with('/'))
    return unusable(kRunnerDirVariable, path, "an absolute path to the folder of the runner executables");
  constexpr std::string_view kFolder = "an existing folder of the runner executables; ";
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    const int code = errno;
    if (code == ENOENT || code == ENOTDIR)
      return unusable(kRunnerDirVariable, path, std::string(kFolder) + "there is no such folder");
    return unusable(kRunnerDirVariable, path, std::string(kFolder) + base::os_error_text(code));
  }
  if (!S_ISDIR(info.st_mode)) return unusable(kRunnerDirVariable, path, std::string(kFolder) + "it is not a folder");
  return std::nullopt;
}

}  // namespace

std::span<const std::string_view> suite_setting_variables() {
  static constexpr std::string_view kVariables[] = {
      kRunnerOutputVariable, kRunnerTimeoutVariable, kDeviceLockVariable,   kCardsVariable,
      kRunnerDirVariable,    kCardsSpecVariable,     kCardRetriesVariable,  kCardStrikesVariable,
      kRunRecordVariable,    kProfileKeepVariable,   record::kHostVariable, record::kBuildIdVariable,
  };
  return kVariables;
}

std::string unusable_setting(std::string_view variable, std::string_view value, std::string_view should) {
  std::string message(variable);
  message.append(" is `").append(value).append("`, should be ").append(should).append(".");
  return message;
}

std::string card_lock_file(std::string_view pattern, std::string_view id) {
  std::string path;
  for (std::size_t at = 0;;) {
    const std::size_t found = pattern.find(kCardPlaceholder, at);
    path.append(pattern.substr(at, found - at));
    if (found == std::string_view::npos) return path;
    path.append(id);
    at = found + kCardPlaceholder.size();
  }
}

Result<SuiteSettings, std::string> read_suite_settings(const base::Environment& env) {
  SuiteSettings settings;
  if (const std::optional<std::string_view> output = env.get(kRunnerOutputVariable)) {
    if (*output == "capture") {
      settings.runner_output = RunnerOutput::Capture;
    } else if (*output != "inherit") {
      return vrk::err(unusable(kRunnerOutputVariable, *output, "`inherit` or `capture`"));
    }
  }
  if (const std::optional<std::string_view> timeout = env.get(kRunnerTimeoutVariable)) {
    const std::optional<std::chrono::nanoseconds> limit = parse_seconds(*timeout);
    if (!limit) return vrk::err(unusable(kRunnerTimeoutVariable, *timeout, "a positive number of seconds"));
    settings.runner_timeout = RunnerTimeout{*limit, std::string(*timeout)};
  }
  settings.device_lock = env.get_string(kDeviceLockVariable);
  settings.temp_dir = env.get_string("TMPDIR");
  // An unusable list stops the run even where ctest's allotment replaces it.
  if (const std::optional<std::string_view> cards = env.get(kCardsVariable)) {
    Result<std::vector<std::string>, std::string> parsed = parse_cards(*cards);
    if (!parsed) return vrk::err(parsed.error());
    settings.cards = std::move(*parsed);
  }
  // ctest's allotment is this one test's share of the cards VRK_CARDS would
  // name for a whole run, so it takes the place of the list.
  Result<std::optional<std::string>, std::string> allotted = ctest_card(env);
  if (!allotted) return vrk::err(allotted.error());
  if (*allotted) {
    settings.cards = {std::move(**allotted)};
  } else if (const std::optional<std::string_view> spec = env.get(kCardsSpecVariable)) {
    return vrk::err(no_allotment(env, *spec));
  }
  settings.runner_variables = runner_variables(env);
  if (!settings.cards.empty() && settings.device_lock &&
      settings.device_lock->find(kCardPlaceholder) == std::string::npos) {
    return vrk::err(unusable(kDeviceLockVariable, *settings.device_lock,
                             "a path with `{card}`, which each card's id replaces, when cards are named"));
  }
  if (const std::optional<std::string_view> retries = env.get(kCardRetriesVariable)) {
    const std::optional<int> count = parse_count(*retries, 0, kMaxCardRetries);
    if (!count) {
      return vrk::err(unusable(kCardRetriesVariable, *retries,
                               "a non-negative integer of at most " + std::to_string(kMaxCardRetries)));
    }
    settings.card_retries = *count;
  }
  if (const std::optional<std::string_view> strikes = env.get(kCardStrikesVariable)) {
    const std::optional<int> count = parse_count(*strikes, 1, 1'000'000);
    if (!count) return vrk::err(unusable(kCardStrikesVariable, *strikes, "a positive integer"));
    settings.card_strikes = *count;
  } else if (settings.card_retries > 0) {
    settings.card_strikes = kDefaultCardStrikes;
  }
  if (std::optional<std::string> record = env.get_string(kRunRecordVariable)) {
    if (record->empty()) return vrk::err(unusable(kRunRecordVariable, *record, "the path of the run record to write"));
    settings.run_record = std::move(record);
  }
  if (std::optional<std::string> keep = env.get_string(kProfileKeepVariable)) {
    if (std::optional<std::string> problem = keep_folder_problem(*keep)) return vrk::err(std::move(*problem));
    settings.profile_keep = std::move(keep);
  }
  if (std::optional<std::string> runner_dir = env.get_string(kRunnerDirVariable)) {
    if (std::optional<std::string> problem = runner_dir_problem(*runner_dir)) return vrk::err(std::move(*problem));
    settings.runner_dir = std::move(runner_dir);
  }
  return settings;
}

}  // namespace vrk::e2e
