// Attempts and card events; see attempts.h. Each test thread has at most one
// scope; card events come from any thread and are kept under one lock until
// the run loop takes them.
#include "attempts.h"

#include <cxxabi.h>

#include <utility>

#include "failure.h"
#include "vrk/base/guarded.h"

namespace vrk::harness {
namespace {

// The innermost scope on this thread, null outside any; run_attempt and attempt_ended find their
// test through it.
thread_local AttemptScope* tls_scope = nullptr;

base::Guarded<std::vector<CardEvent>>& card_events() {
  static base::Guarded<std::vector<CardEvent>> events;
  return events;
}

}  // namespace

// Saves the scope it replaces, which the destructor puts back, so nested scopes must end in
// reverse order on the same thread.
AttemptScope::AttemptScope(const TestEntry& entry, std::shared_ptr<CaptureBuffer> capture)
    : entry_(entry), capture_(std::move(capture)), outer_(tls_scope) {
  tls_scope = this;
}

AttemptScope::~AttemptScope() { tls_scope = outer_; }

// Moves the attempts out and clears them, so verdict() must be read before this: afterwards it
// gives None.
std::vector<ReportedAttempt> AttemptScope::take(std::string_view output) {
  std::vector<ReportedAttempt> reported;
  if (attempts_.size() < 2) return reported;
  reported.reserve(attempts_.size());
  std::size_t from = 0;
  for (std::size_t i = 0; i < attempts_.size(); ++i) {
    // With ends 10 and 25 and 30 bytes of output, the first attempt gets bytes 0 to 10 and the
    // last 10 to 30. Clamping keeps substr in range if the output is shorter than a recorded end.
    const std::size_t to = i + 1 == attempts_.size() ? output.size() : std::min(ends_[i], output.size());
    reported.push_back({std::move(attempts_[i]), std::string(output.substr(from, to > from ? to - from : 0))});
    from = std::max(from, to);
  }
  attempts_.clear();
  ends_.clear();
  return reported;
}

// The last attempt decides between failure and a pass. Failing on card 0, then 1, then passing on
// 0 is Flaky; two attempts without a card also compare as the same card.
Verdict verdict_of(std::span<const Attempt> attempts) {
  if (attempts.size() < 2) return Verdict::None;
  const Attempt& last = attempts.back();
  if (last.failure) return Verdict::FailedOnEveryCard;
  for (const Attempt& earlier : attempts.first(attempts.size() - 1)) {
    if (earlier.failure && earlier.card == last.card) return Verdict::Flaky;
  }
  return Verdict::PassedOnAnotherCard;
}

std::optional<std::string> run_attempt(const std::function<void()>& body) {
  try {
    body();
    return std::nullopt;
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended: not a failure of the attempt
  } catch (...) {
    const Caught caught = catch_current();
    const Location fallback = tls_scope != nullptr ? Location::of_entry(tls_scope->entry_) : Location{};
    write_failure_report(caught, fallback);
    return caught.message.value_or("aborted with a value of type `" + caught.type_name + "`");
  }
}

void attempt_ended(Attempt attempt) {
  AttemptScope* scope = tls_scope;
  if (scope == nullptr) return;
  scope->attempts_.push_back(std::move(attempt));
  scope->ends_.push_back(scope->capture_ ? scope->capture_->size() : 0);
}

void card_out_of_service(std::string card, std::string why) {
  card_events().lock()->push_back(CardEvent{std::move(card), std::move(why)});
}

// The exchange empties the list under the lock, so each event is handed out once.
std::vector<CardEvent> take_card_events() { return std::exchange(*card_events().lock(), {}); }

}  // namespace vrk::harness
