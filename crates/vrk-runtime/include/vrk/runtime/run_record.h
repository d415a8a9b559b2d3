// The run record the suite writes when VRK_RUN_RECORD names a file
// (vrk/record.h has the format): the header once the harness has selected
// the tests, a line for every attempt of a hardware test, every test's
// result, the GEMM test's profile figures, the cards taken out of service
// and the end of the run. Lines go out as they come, each in one write, so a
// suite killed at any moment leaves a valid prefix. Without VRK_RUN_RECORD
// nothing is written and nothing else changes.
//
// The supervisor owns one RunRecorder. configure() is for the owner before
// any test runs; every other member may be called from any thread. What an
// attempt did (its launches, its wait for a card) is gathered on the test's
// own thread while a RecordedAttempt lives there.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vrk/base/environment.h"
#include "vrk/harness.h"
#include "vrk/package.h"
#include "vrk/record.h"
#include "vrk/runtime/suite_settings.h"

namespace vrk::e2e {

class RunRecorder {
 public:
  RunRecorder() = default;
  ~RunRecorder() = default;
  RunRecorder(const RunRecorder&) = delete;
  RunRecorder& operator=(const RunRecorder&) = delete;
  RunRecorder(RunRecorder&&) = delete;
  RunRecorder& operator=(RunRecorder&&) = delete;

  // Takes what the header needs from `env` and `settings`; with
  // VRK_RUN_RECORD or VRK_PROFILE_KEEP set, makes the run's id. nullopt, or
  // why the run cannot go on.
  std::optional<std::string> configure(const base::Environment& env, const SuiteSettings& settings);

  // The harness has selected the tests: creates the record's file and writes
  // the header. nullopt, or the message naming VRK_RUN_RECORD when the file
  // cannot be written, which stops the harness before anything runs.
  std::optional<std::string> start(const harness::RunStart& start);
  void test_end(const harness::TestEnd& end);
  void run_end(const harness::RunEnd& end);
  void card_out_of_service(const std::string& card, const std::string& why);
  void attempt(const record::Attempt& attempt);
  void gemm(const record::GemmFigures& figures);
  // The GEMM profile read by the attempt running on the calling thread, on
  // `card`, kept at `kept` when it was: its figures' line.
  void gemm_profile(const std::optional<std::string>& card, const package::ProfileReport& profile,
                    std::optional<std::string> kept);

  // Whether lines are being written: from start() until the end line.
  bool writing() const;
  // The run's id; empty unless VRK_RUN_RECORD or VRK_PROFILE_KEEP is set.
  const std::string& run_id() const { return run_id_; }

 private:
  // Writes `line` unless the record is not open or has ended.
  void write(const record::Line& line);

  std::string run_id_;
  std::optional<std::string> path_;
  record::Header header_;
  std::chrono::steady_clock::time_point started_{};

  mutable std::mutex mutex_;
  std::unique_ptr<record::RecordWriter> writer_;               // guarded by mutex_; null once ended
  std::map<std::string, std::int64_t, std::less<>> attempts_;  // written, by test; guarded by mutex_
};

// What one attempt of a hardware test did, gathered on its thread.
struct AttemptTrace {
  std::string_view test;
  int attempt = 1;
  std::optional<std::string> runner;  // of its last launch
  std::optional<std::string> launch;
  std::optional<record::Exit> exit;
  std::chrono::nanoseconds runner_time{};
  std::chrono::nanoseconds wait_time{};
};

// The trace of the attempt running on the calling thread; null when none is
// being recorded.
AttemptTrace* attempt_trace();

// One attempt of test `test` recorded while this lives on the test's
// thread, when `recorder` is writing; end() writes its line.
class RecordedAttempt {
 public:
  RecordedAttempt(RunRecorder& recorder, std::string_view test, int attempt);
  ~RecordedAttempt();
  RecordedAttempt(const RecordedAttempt&) = delete;
  RecordedAttempt& operator=(const RecordedAttempt&) = delete;

  // The attempt ended on `card` with `failure` (none when it passed);
  // `interrupted`: a stop of the run ended it.
  void end(const std::optional<std::string>& card, const std::optional<std::string>& failure, bool interrupted);

 private:
  RunRecorder& recorder_;
  bool on_;
  AttemptTrace trace_;
  AttemptTrace* outer_ = nullptr;
  std::int64_t start_ms_ = 0;
};

// The GEMM profile's figures for the record: tiles, clock, span and busy
// cycles by kind and by operation, as vrk-profile's summary counts them.
record::GemmFigures gemm_figures(const package::ProfileReport& profile);

}  // namespace vrk::e2e
