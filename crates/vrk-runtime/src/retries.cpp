// Attempts of a hardware test; see vrk/runtime/retries.h.
#include "vrk/runtime/retries.h"

#include <cxxabi.h>

#include <exception>
#include <optional>
#include <vector>

#include "vrk/harness.h"
#include "vrk/runtime/run_record.h"

namespace vrk::e2e {
namespace {

// The card of the attempt that just ended, when it got one.
std::optional<std::string> card_of(RunnerSupervisor& supervisor, const TestCards& test, std::size_t cards_before) {
  if (test.used.size() <= cards_before) return std::nullopt;
  return supervisor.cards().id(test.used.back());
}

// Runs `attempt` once without retries: a failure throws on as the body threw
// it, after the attempt's line of the record, when one is written.
void run_once(RunnerSupervisor& supervisor, std::string_view name, TestCards& test,
              const std::function<void(TestCards&)>& attempt) {
  RecordedAttempt recorded(supervisor.record(), name, 1);
  const auto failed = [&](std::optional<std::string> message) {
    recorded.end(card_of(supervisor, test, 0), message ? std::move(message) : std::string("failed"),
                 supervisor.stopping());
  };
  try {
    attempt(test);
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended: no attempt to record
  } catch (const harness::TestFailure& failure) {
    failed(failure.message());
    throw;
  } catch (const std::exception& error) {
    failed(error.what());
    throw;
  } catch (...) {
    failed(std::nullopt);
    throw;
  }
  recorded.end(card_of(supervisor, test, 0), std::nullopt, false);
}

}  // namespace

Result<void, std::string> run_attempts(RunnerSupervisor& supervisor, std::string_view name,
                                       const std::function<void(TestCards&)>& attempt) {
  TestCards test;
  const int retries = supervisor.settings().card_retries;
  if (retries == 0) {
    run_once(supervisor, name, test, attempt);
    return {};
  }
  std::vector<harness::Attempt> attempts;
  for (int number = 1; number <= retries + 1; ++number) {
    test.attempt = number;
    const std::size_t cards_before = test.used.size();
    RecordedAttempt recorded(supervisor.record(), name, number);
    std::optional<std::string> failure = harness::run_attempt([&] { attempt(test); });
    const std::optional<std::string> card = card_of(supervisor, test, cards_before);
    const bool got_card = test.used.size() > cards_before;
    // A retry with no card left stands on the attempts before it, whose
    // failure its own report follows in the output.
    if (!got_card && number > 1) break;
    recorded.end(card, failure, failure && supervisor.stopping());
    attempts.push_back({card, std::move(failure)});
    harness::attempt_ended(attempts.back());
    if (!attempts.back().failure || !got_card || supervisor.stopping()) break;
  }
  supervisor.cards().settle(test, harness::verdict_of(attempts));
  if (attempts.back().failure) return vrk::err(*attempts.back().failure);
  return {};
}

}  // namespace vrk::e2e
