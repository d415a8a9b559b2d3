// The suite's run record; see vrk/runtime/run_record.h.
#include "vrk/runtime/run_record.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <utility>

#include "vrk/base/os_error.h"
#include "vrk/base/signal.h"
#include "vrk/profile.h"
#include "vrk/record/build.h"

namespace vrk::e2e {
namespace {

// The attempt now running on this thread, or null. Being per thread, it keeps attempts on parallel
// threads apart, but work handed to another thread does not see it.
thread_local AttemptTrace* tls_trace = nullptr;

// A negative duration is written as 0: -5 ns becomes 0, and 5 ns stays 5.
std::int64_t nanoseconds(std::chrono::nanoseconds time) { return std::max<std::int64_t>(time.count(), 0); }

// The record holds signed numbers. A count above the signed maximum is capped there, since a plain
// cast of 2^63 would come out negative.
std::int64_t whole(std::uint64_t value) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

// The suite program's own path, or nothing when /proc cannot say.
std::string own_program() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
  // readlink adds no terminating zero, so the string must take its length from the result. An
  // error gives -1 and so an empty string.
  return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

record::ResultOutcome outcome_of(harness::TestOutcome outcome) {
  switch (outcome) {
    case harness::TestOutcome::Passed: return record::ResultOutcome::Passed;
    case harness::TestOutcome::Failed: return record::ResultOutcome::Failed;
    case harness::TestOutcome::Ignored: return record::ResultOutcome::Ignored;
    case harness::TestOutcome::NotRun: return record::ResultOutcome::NotRun;
  }
  // Reached just for a value outside the enumerators; it counts as a failure, so that an unknown
  // outcome cannot pass for a good one.
  return record::ResultOutcome::Failed;
}

std::optional<record::Verdict> verdict_of(harness::Verdict verdict) {
  switch (verdict) {
    case harness::Verdict::None: return std::nullopt;
    case harness::Verdict::PassedOnAnotherCard: return record::Verdict::PassedOnAnotherCard;
    case harness::Verdict::Flaky: return record::Verdict::Flaky;
    case harness::Verdict::FailedOnEveryCard: return record::Verdict::FailedOnEveryCard;
  }
  return std::nullopt;
}

}  // namespace

// Returns the message of a failure, or nothing on success. It fills the header that start()
// writes, so it has to run first. With neither a record nor kept profiles asked for, it leaves the
// run without an id.
std::optional<std::string> RunRecorder::configure(const base::Environment& env, const SuiteSettings& settings) {
  path_ = settings.run_record;
  if (!settings.run_record && !settings.profile_keep) return std::nullopt;
  Result<std::string, int> id = record::new_run_id();
  if (!id)
    return "cannot make the run's id for " + std::string(kRunRecordVariable) + ": " + base::os_error_text(id.error());
  run_id_ = std::move(*id);
  // The id is made before this point because kept profiles need one even when no record is
  // written; the header matters to the record alone.
  if (!path_) return std::nullopt;
  Result<std::pair<std::string, record::HostSource>, int> host = record::resolve_host(env);
  if (!host)
    return "cannot name the host for " + std::string(kRunRecordVariable) + ": " + base::os_error_text(host.error());
  const record::BuiltCommit built = record::built_commit();
  header_.run_id = run_id_;
  header_.host = std::move(host->first);
  header_.host_source = host->second;
  header_.build = record::resolve_build(
      env, built.commit ? std::optional<std::string>(std::string(*built.commit)) : std::nullopt, built.dirty);
  header_.program = own_program();
  // The settings in force: every setting of the harness's and the suite's
  // that the environment gives, and the strikes retries imply.
  const auto add_set = [&](std::span<const std::string_view> names) {
    for (const std::string_view name : names) {
      if (std::optional<std::string_view> value = env.get(name)) header_.settings.emplace_back(name, *value);
    }
  };
  add_set(harness::setting_variables());
  add_set(suite_setting_variables());
  // Strikes that the environment gives were already added by the loops above; this covers a value
  // that came from elsewhere, and the test on the environment prevents a second entry.
  if (settings.card_strikes && !env.get(kCardStrikesVariable)) {
    header_.settings.emplace_back(kCardStrikesVariable, std::to_string(*settings.card_strikes));
  }
  // Sorting makes the order in the header independent of which list named a variable first.
  std::sort(header_.settings.begin(), header_.settings.end());
  header_.cards = settings.cards;
  header_.variables = settings.runner_variables;
  return std::nullopt;
}

// Creates the file and writes the header before the writer is stored in writer_. Until then the
// other methods find no writer and write nothing, so no line can come ahead of the header. A
// failure at either step returns a message and leaves writer_ as it was.
std::optional<std::string> RunRecorder::start(const harness::RunStart& start) {
  if (!path_) return std::nullopt;
  header_.start = record::format_time_ms(record::now_ms());
  started_ = std::chrono::steady_clock::now();
  header_.selection.filters.assign(start.filters.begin(), start.filters.end());
  header_.selection.skip.assign(start.skip.begin(), start.skip.end());
  header_.selection.exact = start.exact;
  if (start.shard) {
    header_.selection.shard = record::Shard{whole(start.shard->first), whole(start.shard->second)};
  }
  Result<std::unique_ptr<record::RecordWriter>, int> writer = record::RecordWriter::create(*path_);
  std::string cannot = unusable_setting(kRunRecordVariable, *path_, "a file the run record can be written to");
  // Drops the last character of the sentence so that a colon and the system's reason can follow
  // it.
  cannot.pop_back();
  if (!writer) return cannot + ": " + base::os_error_text(writer.error()) + ".";
  if (const int code = (*writer)->header(header_); code != 0) return cannot + ": " + base::os_error_text(code) + ".";
  const std::lock_guard<std::mutex> lock(mutex_);
  writer_ = std::move(*writer);
  return std::nullopt;
}

// The answer can be out of date as soon as the lock is released, because run_end() may close the
// writer. The methods that write therefore look at writer_ again under their own lock.
bool RunRecorder::writing() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return writer_ != nullptr;
}

// Takes the lock itself, so it must not be called with mutex_ held. That is why test_end(),
// attempt() and run_end() use the writer directly.
void RunRecorder::write(const record::Line& line) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // A line that cannot be written is lost alone: the run and its reports go
  // on, and the record stays a valid prefix.
  if (writer_ != nullptr) static_cast<void>(writer_->write(line));
}

void RunRecorder::test_end(const harness::TestEnd& end) {
  if (!path_) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  if (writer_ == nullptr) return;
  // The count comes from attempt(), so a test's attempts have to be recorded before its end. A
  // test that made none, such as an ignored one, has no entry and gets 0.
  const auto attempts = attempts_.find(end.name);
  static_cast<void>(writer_->result(record::TestResult{.test = std::string(end.name),
                                                       .outcome = outcome_of(end.outcome),
                                                       .duration_ns = nanoseconds(end.duration),
                                                       .attempts = attempts == attempts_.end() ? 0 : attempts->second,
                                                       .verdict = verdict_of(end.verdict),
                                                       .message = end.message}));
}

void RunRecorder::run_end(const harness::RunEnd& end) {
  if (!path_) return;
  record::End line{.time = record::format_time_ms(record::now_ms()),
                   .duration_ns = nanoseconds(end.duration),
                   .counts = {.passed = whole(end.passed),
                              .failed = whole(end.failed),
                              .ignored = whole(end.ignored),
                              .not_run = whole(end.not_run),
                              .filtered_out = whole(end.filtered_out)}};
  // Zero means that no signal stopped the run. A signal that signal_name() does not know is
  // written by number, in the form "signal 40".
  if (end.stop_signal != 0) {
    const std::optional<std::string_view> name = base::signal_name(end.stop_signal);
    line.stop_signal = name ? std::string(*name) : "signal " + std::to_string(end.stop_signal);
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  if (writer_ == nullptr) return;
  static_cast<void>(writer_->end(line));
  // Nothing follows the end: an attempt a stop cut short and that ends
  // after it is left out.
  writer_.reset();
}

void RunRecorder::card_out_of_service(const std::string& card, const std::string& why) {
  if (!path_) return;
  write(record::CardEvent{.card = card, .time = record::format_time_ms(record::now_ms()), .message = why});
}

// Writes the line and counts it under one lock, so test_end() sees both or neither. The count goes
// up even when the write fails: it tells how many attempts ended while the record was open, not
// how many lines reached the file.
void RunRecorder::attempt(const record::Attempt& attempt) {
  if (!path_) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  if (writer_ == nullptr) return;
  static_cast<void>(writer_->attempt(attempt));
  ++attempts_[attempt.test];
}

void RunRecorder::gemm(const record::GemmFigures& figures) {
  if (path_) write(figures);
}

// Has to run on the attempt's own thread while its RecordedAttempt is alive, since the test and
// the attempt number come from the thread's trace. Without a trace the figures are dropped, as
// they could not be tied to an attempt.
void RunRecorder::gemm_profile(const std::optional<std::string>& card, const package::ProfileReport& profile,
                               std::optional<std::string> kept) {
  const AttemptTrace* trace = attempt_trace();
  if (!path_ || trace == nullptr) return;
  record::GemmFigures figures = gemm_figures(profile);
  figures.test = std::string(trace->test);
  figures.attempt = trace->attempt;
  figures.card = card;
  figures.profile = std::move(kept);
  gemm(figures);
}

// Null outside an attempt, and also during one that began while no record was being written, so
// callers must check it.
AttemptTrace* attempt_trace() { return tls_trace; }

// Whether the attempt is recorded is decided once, here. If no writer is open, the thread's trace
// stays untouched and both end() and the destructor do nothing.
RecordedAttempt::RecordedAttempt(RunRecorder& recorder, std::string_view test, int attempt)
    : recorder_(recorder), on_(recorder.writing()) {
  if (!on_) return;
  trace_.test = test;
  trace_.attempt = attempt;
  // Keeps the enclosing trace, if there is one, so that nested attempts can be undone from the
  // inside out.
  outer_ = std::exchange(tls_trace, &trace_);
  start_ms_ = record::now_ms();
}

// Puts back the trace that was current before. This must happen on the constructing thread and in
// reverse order of construction, or the thread is left with the wrong trace.
RecordedAttempt::~RecordedAttempt() {
  if (on_) tls_trace = outer_;
}

// Writes the attempt's line; an attempt that is dropped without this call leaves no line and is
// not counted. The interrupted flag matters only together with a failure: an attempt that
// succeeded while the run was stopping is still Passed.
void RecordedAttempt::end(const std::optional<std::string>& card, const std::optional<std::string>& failure,
                          bool interrupted) {
  if (!on_) return;
  record::AttemptOutcome outcome = record::AttemptOutcome::Passed;
  if (failure) outcome = interrupted ? record::AttemptOutcome::Interrupted : record::AttemptOutcome::Failed;
  recorder_.attempt(record::Attempt{.test = std::string(trace_.test),
                                    .attempt = trace_.attempt,
                                    .card = card,
                                    .runner = trace_.runner,
                                    .launch = trace_.launch,
                                    .start = record::format_time_ms(start_ms_),
                                    .end = record::format_time_ms(record::now_ms()),
                                    .runner_ns = nanoseconds(trace_.runner_time),
                                    .wait_ns = nanoseconds(trace_.wait_time),
                                    .exit = trace_.exit,
                                    .outcome = outcome,
                                    .message = failure});
}

// Fills in the measured figures alone. The test, attempt, card and profile path are left for the
// caller, as gemm_profile() does.
record::GemmFigures gemm_figures(const package::ProfileReport& profile) {
  const profile::TileNames names = profile::TileNames::k410();
  const profile::Summary summary = profile::summarize(profile, names);
  record::GemmFigures figures{
      .tiles = whole(summary.tiles.size()),
      .clock_hz = whole(summary.clock_hz),
      .span_cycles = whole(summary.span()),
      .busy_exchange = whole(summary.busy[static_cast<std::size_t>(package::ProfileStepKind::Exchange)]),
      .busy_compute = whole(summary.busy[static_cast<std::size_t>(package::ProfileStepKind::Compute)])};
  figures.operations.reserve(summary.operations.size());
  for (const profile::OperationFigures& operation : summary.operations) {
    figures.operations.push_back({.name = operation.name, .busy_cycles = whole(operation.busy)});
  }
  return figures;
}

}  // namespace vrk::e2e
