// The attempts of the test running on a thread, as a suite records them
// (run_attempt, attempt_ended in vrk/harness.h), and the cards it takes out
// of service. The run loop installs an AttemptScope on each test's thread and
// takes the card events on its own.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "capture.h"
#include "report.h"
#include "vrk/harness.h"

namespace vrk::harness {

// The attempts of one test, recorded on its thread while this lives.
class AttemptScope {
 public:
  // `capture` is the test's buffer, null when nothing is captured.
  AttemptScope(const TestEntry& entry, std::shared_ptr<CaptureBuffer> capture);
  ~AttemptScope();
  AttemptScope(const AttemptScope&) = delete;
  AttemptScope& operator=(const AttemptScope&) = delete;

  // What the attempts recorded say.
  Verdict verdict() const { return verdict_of(attempts_); }
  // The attempts recorded, each with its share of `output`, the test's whole
  // captured output; empty unless there were more than one.
  std::vector<ReportedAttempt> take(std::string_view output);

 private:
  friend std::optional<std::string> run_attempt(const std::function<void()>& body);
  friend void attempt_ended(Attempt attempt);

  const TestEntry& entry_;
  std::shared_ptr<CaptureBuffer> capture_;
  std::vector<Attempt> attempts_;
  std::vector<std::size_t> ends_;  // the captured size when each ended
  AttemptScope* outer_;
};

// The cards taken out of service since the last call, in order.
std::vector<CardEvent> take_card_events();

}  // namespace vrk::harness
