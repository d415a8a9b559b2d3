// The fixture program's catalogues run with a suite's hooks: tests that
// hang until the run is stopped, tests that relay a child's output, and a
// queue of eighteen for a stop to cut short.
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "run.h"
#include "vrk/base/file.h"
#include "vrk/base/signal.h"
#include "vrk/harness.h"

using vrk::harness::run_body;
using vrk::harness::TestEntry;
using vrk::harness::TestKind;

namespace {

// A hanging test stands for one whose runner hangs: it says on standard
// error (uncaptured, so the caller can wait for it) that it waits, and the
// interrupt hook, standing for the suite's, ends the wait as killing the
// runner would.
std::mutex runner_mutex;
std::condition_variable runner_ended;
bool runners_killed = false;

void announce_waiting(const char* name) {
  const std::string line = std::string(name) + " is waiting\n";
  vrk::base::write_all(2, line);
}

void hangs_released_by_hook() {
  vrk::harness::print("waiting for the runner\n");
  announce_waiting("hangs_released_by_hook");
  std::unique_lock lock(runner_mutex);
  runner_ended.wait(lock, [] { return runners_killed; });
  vrk::harness::fail("runner ended by a signal");
}

// A body stuck where no hook reaches it.
void hangs_forever() {
  vrk::harness::print("stuck for good\n");
  announce_waiting("hangs_forever");
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}

void child_output_fails() {
  vrk::harness::child_output("runner: first line\n");
  std::thread helper = vrk::harness::spawn([] { vrk::harness::child_output("runner: second line\n"); });
  helper.join();
  vrk::harness::print("captured print\n");
  vrk::harness::fail("runner failed");
}

void child_output_passes() { vrk::harness::child_output("runner: all good\n"); }

void passes() {}

void fails() { vrk::harness::fail("checked and failed"); }

constexpr TestEntry entry(std::string_view name, vrk::harness::TestFn run) {
  return TestEntry{.name = name, .test_kind = TestKind::Integration, .run = run};
}

// In ascending byte order of name.
const TestEntry kStopsCatalogue[] = {
    entry("child_output_fails", run_body<child_output_fails>),
    entry("child_output_passes", run_body<child_output_passes>),
    entry("hangs_forever", run_body<hangs_forever>),
    entry("hangs_released_by_hook", run_body<hangs_released_by_hook>),
    entry("passes_quickly", run_body<passes>),
};

constexpr TestEntry ignored_entry(std::string_view name, std::string_view message) {
  TestEntry e = entry(name, run_body<passes>);
  e.ignore = true;
  e.ignore_message = message;
  return e;
}

// Three quick tests, then four that hang until the run is stopped, then
// eleven more: one thread runs the quick ones and the first hanging one, four
// threads the quick ones and all four hanging ones, before the stop; the
// rest never start. In ascending byte order of name.
const TestEntry kQueueCatalogue[] = {
    entry("early_fails", run_body<fails>),
    entry("early_passes_1", run_body<passes>),
    entry("early_passes_2", run_body<passes>),
    entry("hangs_1", run_body<hangs_released_by_hook>),
    entry("hangs_2", run_body<hangs_released_by_hook>),
    entry("hangs_3", run_body<hangs_released_by_hook>),
    entry("hangs_4", run_body<hangs_released_by_hook>),
    entry("later_01", run_body<passes>),
    entry("later_02", run_body<passes>),
    entry("later_03", run_body<passes>),
    entry("later_04", run_body<passes>),
    entry("later_05", run_body<passes>),
    entry("later_06", run_body<passes>),
    entry("later_07", run_body<passes>),
    entry("later_08", run_body<passes>),
    entry("later_09", run_body<passes>),
    entry("later_10", run_body<passes>),
    ignored_entry("later_ignored", "needs a second card"),
};

// How long the interrupt hook takes, as for a runner slow to die.
std::chrono::milliseconds hook_time{0};

// HARNESS_FIXTURE_HOOKS_FILE: where the run's start, each result and the
// end are written as the hooks hear of them, one line each; and
// HARNESS_FIXTURE_START_REFUSAL: what run_start refuses the run with.
std::optional<std::string> hooks_file;
std::optional<std::string> start_refusal;

void note(const std::string& line) {
  if (!hooks_file) return;
  const int fd = open(hooks_file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  vrk::base::write_all(fd, line + "\n");
  close(fd);
}

std::string joined(std::span<const std::string> texts) {
  std::string text;
  for (const std::string& one : texts) text += (text.empty() ? "" : ",") + one;
  return text;
}

const char* outcome_name(vrk::harness::TestOutcome outcome) {
  switch (outcome) {
    case vrk::harness::TestOutcome::Passed: return "passed";
    case vrk::harness::TestOutcome::Failed: return "failed";
    case vrk::harness::TestOutcome::Ignored: return "ignored";
    case vrk::harness::TestOutcome::NotRun: return "not_run";
  }
  return "?";
}

}  // namespace

std::span<const TestEntry> stops_catalogue() { return kStopsCatalogue; }

std::span<const TestEntry> queue_catalogue() { return kQueueCatalogue; }

vrk::harness::EntryHooks stops_hooks() {
  vrk::harness::EntryHooks hooks;
  // The fixture's own settings, read from the entry's snapshot as a suite
  // reads its own: HARNESS_FIXTURE_HOOK_MS, the time the hook takes, and
  // HARNESS_FIXTURE_UNUSABLE, standing for a setting that cannot be used.
  hooks.configure = [](const vrk::base::Environment& env) {
    if (const auto ms = env.get_string("HARNESS_FIXTURE_HOOK_MS")) {
      hook_time = std::chrono::milliseconds(std::atoi(ms->c_str()));
    }
    hooks_file = env.get_string("HARNESS_FIXTURE_HOOKS_FILE");
    start_refusal = env.get_string("HARNESS_FIXTURE_START_REFUSAL");
    return env.get_string("HARNESS_FIXTURE_UNUSABLE");
  };
  hooks.run_start = [](const vrk::harness::RunStart& start) {
    note("start filters=" + joined(start.filters) + " skip=" + joined(start.skip) +
         " exact=" + (start.exact ? "1" : "0") + " shard=" +
         (start.shard ? std::to_string(start.shard->first) + "/" + std::to_string(start.shard->second)
                      : std::string("none")));
    return start_refusal;
  };
  hooks.test_end = [](const vrk::harness::TestEnd& end) {
    note("end " + std::string(end.name) + " " + outcome_name(end.outcome) + " " +
         (end.duration.count() > 0 ? "timed" : "untimed") + " " + end.message.value_or("-"));
  };
  hooks.run_end = [](const vrk::harness::RunEnd& end) {
    note("run passed=" + std::to_string(end.passed) + " failed=" + std::to_string(end.failed) +
         " ignored=" + std::to_string(end.ignored) + " not_run=" + std::to_string(end.not_run) +
         " filtered_out=" + std::to_string(end.filtered_out) + " signal=" + std::to_string(end.stop_signal) +
         (end.duration.count() > 0 ? " timed" : " untimed"));
  };
  hooks.interrupt = [](int signo) {
    vrk::base::write_all(2, "interrupt hook: " + std::string(vrk::base::signal_name(signo).value_or("?")) + "\n");
    std::this_thread::sleep_for(hook_time);
    {
      const std::scoped_lock lock(runner_mutex);
      runners_killed = true;
    }
    runner_ended.notify_all();
  };
  return hooks;
}

namespace {

// How many more threads the harness may start.
std::atomic<int> threads_left{0};

// EAGAIN once the threads are used up, as for a stack that cannot be mapped.
int limited_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  if (threads_left.fetch_sub(1) <= 0) return EAGAIN;
  return pthread_create(thread, attr, start, arg);
}

}  // namespace

vrk::harness::CreateThread thread_creation_limited_to(int threads) {
  threads_left = threads;
  return limited_create;
}
