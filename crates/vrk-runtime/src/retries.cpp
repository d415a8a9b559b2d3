// Attempts of a hardware test; see vrk/runtime/retries.h.
#include "vrk/runtime/retries.h"

#include <optional>
#include <vector>

#include "vrk/harness.h"

namespace vrk::e2e {

Result<void, std::string> run_attempts(RunnerSupervisor& supervisor, const std::function<void(TestCards&)>& attempt) {
  TestCards test;
  const int retries = supervisor.settings().card_retries;
  if (retries == 0) {
    attempt(test);
    return {};
  }
  std::vector<harness::Attempt> attempts;
  for (int number = 1; number <= retries + 1; ++number) {
    test.attempt = number;
    const std::size_t cards_before = test.used.size();
    std::optional<std::string> failure = harness::run_attempt([&] { attempt(test); });
    const bool got_card = test.used.size() > cards_before;
    // A retry with no card left stands on the attempts before it, whose
    // failure its own report follows in the output.
    if (!got_card && number > 1) break;
    attempts.push_back({got_card ? supervisor.cards().id(test.used.back()) : std::nullopt, std::move(failure)});
    harness::attempt_ended(attempts.back());
    if (!attempts.back().failure || !got_card || supervisor.stopping()) break;
  }
  supervisor.cards().settle(test, harness::verdict_of(attempts));
  if (attempts.back().failure) return vrk::err(*attempts.back().failure);
  return {};
}

}  // namespace vrk::e2e
