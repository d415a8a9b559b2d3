// The runner launch and the success check. The supervisor starts, watches
// and reaps the runner; this file turns what it saw into the test's view:
// captured lines, the exit status, the failure messages.
#include "vrk/runtime/launch.h"

#include <sys/wait.h>

#include <cerrno>

#include <string>
#include <vector>

#include "vrk/base/escape.h"
#include "vrk/base/os_error.h"
#include "vrk/base/signal.h"
#include "vrk/harness.h"
#include "vrk/runtime/run_record.h"
#include "vrk/runtime/runner_output.h"

namespace vrk::e2e {
namespace {

// " (card <id>)" for a runner on the card `card`; nothing without one.
std::string card_suffix(const std::optional<std::string>& card) { return card ? " (card " + *card + ")" : ""; }

[[noreturn]] void fail_launch(std::string_view launch_text, int code, const std::optional<std::string>& card,
                              std::source_location where) {
  std::string message(launch_text);
  message += ": ";
  message += base::os_error_text(code);
  message += card_suffix(card);
  harness::fail(std::move(message), where);
}

}  // namespace

std::string leftovers_line(std::span<const Leftover> leftovers) {
  std::string line = "ended " + std::to_string(leftovers.size()) + (leftovers.size() == 1 ? " process" : " processes") +
                     " the runner left behind: ";
  for (std::size_t i = 0; i < leftovers.size(); ++i) {
    if (i > 0) line += ", ";
    line += std::to_string(leftovers[i].pid) + " (" + leftovers[i].name + ")";
  }
  return line + "\n";
}

std::string runner_path(std::string_view dir, Runner runner) {
  std::string path(dir);
  path += '/';
  path += runner_name(runner);
  return path;
}

bool ExitStatus::success() const { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0 && !timed_out_after; }

std::string status_text(const ExitStatus& status) {
  if (WIFEXITED(status.raw)) return "exit status: " + std::to_string(WEXITSTATUS(status.raw));
  if (WIFSIGNALED(status.raw)) {
    const int number = WTERMSIG(status.raw);
    std::string text = "signal: " + std::to_string(number);
    if (const std::optional<std::string_view> name = base::signal_name(number))
      text.append(" (").append(*name).append(")");
    if (WCOREDUMP(status.raw)) text += " (core dumped)";
    return text;
  }
  // Stopped or continued: waitpid without WUNTRACED never reports these.
  return "unrecognized wait status: " + std::to_string(status.raw);
}

ExitStatus launch(const DeviceGuard& guard, const char* path, std::span<const EnvPair> environment,
                  std::string_view launch_text, std::source_location where) {
  RunnerSupervisor& supervisor = guard.supervisor();
  const SuiteSettings& settings = supervisor.settings();
  const bool capture = settings.runner_output == RunnerOutput::Capture;
  const std::optional<std::string>& card = guard.card();
  // What the runner gets on top of the suite's environment, in this order.
  std::vector<EnvPair> pairs;
  pairs.reserve(environment.size() + 2);
  if (card) pairs.push_back({std::string(contract::variables::kCard), *card});
  if (guard.attempt() > 1)
    pairs.push_back({std::string(contract::variables::kAttempt), std::to_string(guard.attempt())});
  pairs.insert(pairs.end(), environment.begin(), environment.end());
  base::Command command{.path = path};
  command.set.reserve(pairs.size());
  for (const EnvPair& pair : pairs) command.set.emplace_back(pair.name, pair.value);
  // The runner and whatever it starts hold the card's lock file too, so the
  // card stays locked for other processes until the last of them is gone.
  if (guard.lock_fd() >= 0) command.keep_fds = {guard.lock_fd()};
  if (capture) {
    command.stdout_to = base::Stream::pipe();
    command.stderr_to = base::Stream::pipe();
  }
  // The attempt's record, when one is kept: this launch is its last so far.
  AttemptTrace* trace = attempt_trace();
  const base::Clock::time_point started = base::Clock::now();
  if (trace != nullptr) {
    const std::string_view file(path);
    trace->runner = std::string(file.substr(file.rfind('/') + 1));
    trace->launch = std::string(launch_text);
    trace->exit.reset();
  }
  const Result<RunnerId, int> runner = supervisor.start(command);
  if (!runner) {
    // The keeper that starts every runner: its path, so that a broken
    // installation is not taken for a missing runner.
    if (supervisor.keeper_failed()) {
      fail_launch(std::string(launch_text) + ": runner keeper " + supervisor.keeper_path(), runner.error(), card,
                  where);
    }
    fail_launch(launch_text, runner.error(), card, where);
  }

  // Each stream is cut into whole lines of its own for the test's output.
  bool unterminated = false;  // the runner's output so far ends inside a line
  const auto sink = [&](std::string_view bytes) {
    harness::child_output(bytes);
    unterminated = !bytes.empty() && bytes.back() != '\n';
  };
  LineSplitter out(sink);
  LineSplitter err(sink);
  const Watched watched = supervisor.watch(
      *runner, [&](std::string_view bytes) { out.feed(bytes); }, [&](std::string_view bytes) { err.feed(bytes); });
  out.finish();
  err.finish();
  // A runner whose end the watch could not see is killed rather than waited for.
  const Result<TreeEnd, int> reaped = supervisor.reap_tree(*runner, watched.error != 0);
  if (trace != nullptr) {
    trace->runner_time += base::Clock::now() - started;
    if (reaped && WIFEXITED(reaped->status)) trace->exit = record::Exit{.code = WEXITSTATUS(reaped->status)};
    if (reaped && WIFSIGNALED(reaped->status)) {
      trace->exit = record::Exit{.signal = WTERMSIG(reaped->status), .core = WCOREDUMP(reaped->status) != 0};
    }
  }
  if (watched.error != 0) fail_launch(launch_text, watched.error, card, where);
  if (!reaped) {
    // The runner could not start on the card (ECHILD: the keeper went away,
    // which is no fault of the card's, nor is a stop).
    if (reaped.error() != ECHILD && !supervisor.stopping()) guard.start_failed();
    fail_launch(launch_text, reaped.error(), card, where);
  }
  if (!reaped->leftovers.empty()) harness::print((unterminated ? "\n" : "") + leftovers_line(reaped->leftovers));
  if (!reaped->leftovers.empty()) unterminated = false;
  ExitStatus status{reaped->status};
  status.cpu = reaped->cpu;
  if (watched.timed_out) status.timed_out_after = settings.runner_timeout->text;
  status.card = card;
  if (capture && !status.success())
    harness::print((unterminated ? "\n" : "") + reproduce_line(settings.runner_variables, pairs, path));
  return status;
}

ExitStatus host_test(const DeviceGuard& guard, std::span<const EnvPair> environment, std::source_location where) {
  return launch(guard, runner_path(guard.supervisor().runner_dir(), Runner::Host).c_str(), environment, kHostLaunchText,
                where);
}

void require_success(std::string_view capability, ExitStatus status, std::source_location where) {
  if (status.success()) return;
  std::string message = "hardware capability " + base::plain_quoted(capability) + " failed with " + status_text(status);
  if (status.timed_out_after) message += ": runner timed out after " + *status.timed_out_after + " s";
  message += card_suffix(status.card);
  harness::fail(std::move(message), where);
}

}  // namespace vrk::e2e
