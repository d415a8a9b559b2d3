// The harness entry: settings, listing or run, and the process's exit status.
// Only this file ends the process or writes fatal errors, and only test_main
// reads the process's arguments and environment: everything below it is
// handed the one snapshot taken there.
#include "entry.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "capture.h"
#include "concurrency.h"
#include "failure.h"
#include "report.h"
#include "selection.h"
#include "settings.h"
#include "terminfo.h"
#include "vrk/base/environment.h"
#include "vrk/base/file.h"

namespace vrk::harness {

namespace {

[[noreturn]] void exit_now(int status, bool threads_running) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Tests still running may use what static destructors would tear down;
  // quick_exit skips those but still runs the at_quick_exit handlers, with
  // which a suite ends what its running tests started.
  if (threads_running) std::quick_exit(status);
  std::exit(status);
}

[[noreturn]] void io_failure(const IoError& error, bool threads_running = false) {
  base::write_all(2, "error: io error when listing tests: " + error.description + "\n");
  exit_now(101, threads_running);
}

[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current()) {
  write_main_failure_report(message, where);
  exit_now(101, false);
}

std::size_t concurrency(const Settings& settings, const EnvLookup& env) {
  if (settings.test_threads) return *settings.test_threads;
  if (const auto value = env(kEnvThreads)) {
    const auto parsed = parse_setting_number(*value);
    if (!parsed || parsed.value() == 0) {
      fatal(std::string(kEnvThreads) + " is `" + *value + "`, should be a positive integer.");
    }
    return static_cast<std::size_t>(parsed.value());
  }
  return available_parallelism();
}

std::optional<Palette> palette(const Settings& settings, const base::Environment& env) {
  const bool wanted = settings.color == ColorConfig::Always ||
                      (settings.color == ColorConfig::Auto && !settings.nocapture && isatty(1) == 1);
  if (!wanted) return std::nullopt;
  const auto terminal = terminal_from(env);
  if (!terminal) return std::nullopt;
  return palette_for(*terminal);
}

std::size_t bench_name_width(std::span<const TestEntry> tests) {
  std::size_t width = 0;
  for (const TestEntry& entry : tests) {
    if (entry.bench != nullptr) width = std::max(width, entry.name.size());
  }
  return width;
}

std::optional<LogFile> open_log(const Settings& settings) {
  if (!settings.logfile) return std::nullopt;
  auto created = LogFile::create(*settings.logfile);
  if (!created) io_failure(created.error());
  return std::move(created).value();
}

void list(const Settings& settings, std::span<const TestEntry> catalogue) {
  std::optional<LogFile> log = open_log(settings);
  const std::vector<TestEntry> selected = select_tests(settings, catalogue);
  std::vector<const TestEntry*> pointers;
  for (const TestEntry& entry : selected) pointers.push_back(&entry);
  Output out(1);
  if (auto written = list_tests(out, settings, pointers); !written) io_failure(written.error());
  if (log) {
    for (const TestEntry& entry : selected) {
      if (auto written = log->write_listed(entry); !written) io_failure(written.error());
    }
  }
}

// Returns only when every selected test passed or was ignored.
void run(const Settings& settings, std::span<const TestEntry> catalogue, const base::Environment& environment,
         const RunHooks& hooks) {
  const EnvLookup env = lookup_in(environment);
  RunPlan plan;
  plan.settings = &settings;
  plan.start = std::chrono::steady_clock::now();
  plan.tests = select_tests(settings, catalogue);
  plan.filtered_out = catalogue.size() - plan.tests.size();
  plan.shuffle_seed = settings.shuffle_seed;
  if (!plan.shuffle_seed && settings.shuffle) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) fatal("Failed to get system time: the clock is set before 1970-01-01");
    plan.shuffle_seed =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  }
  if (plan.shuffle_seed) shuffle_tests(plan.tests, *plan.shuffle_seed);
  plan.concurrency = concurrency(settings, env);
  plan.stack_size = test_stack_size(env);
  plan.backtraces = backtraces_wanted(env);

  const bool colorable = settings.format == OutputFormat::Pretty || settings.format == OutputFormat::Terse;
  Output out(1, colorable ? palette(settings, environment) : std::nullopt);
  std::unique_ptr<Formatter> formatter;
  switch (settings.format) {
    case OutputFormat::Pretty:
      formatter = make_pretty_formatter(out, settings, plan.concurrency > 1, bench_name_width(plan.tests));
      break;
    case OutputFormat::Terse: formatter = make_terse_formatter(out, settings, bench_name_width(plan.tests)); break;
    case OutputFormat::Json: formatter = make_json_formatter(out, settings); break;
    case OutputFormat::Junit: formatter = make_junit_formatter(out, settings); break;
  }

  std::optional<LogFile> log = open_log(settings);

  install_process_end_handlers();
  auto outcome = run_tests(plan, *formatter, log ? &*log : nullptr, hooks);
  if (!outcome) {
    const RunError& error = outcome.error();
    if (error.kind == RunError::Kind::Fatal) fatal(error.message);
    io_failure(error.io, true);
  }
  if (!outcome.value().success) exit_now(101, outcome.value().tests_left_running);
}

}  // namespace

std::vector<std::string> process_args() {
  // The kernel's copy of the arguments, each ended by a NUL. Without /proc
  // there are none, and the help text names the program "...".
  const auto all = base::read_file("/proc/self/cmdline");
  std::vector<std::string> args;
  if (!all || all->empty()) return args;
  const std::string_view text(all->data(), all->size() - (all->back() == '\0' ? 1 : 0));
  for (const std::string_view arg : base::split(text, '\0')) args.emplace_back(arg);
  return args;
}

void test_main(std::span<const TestEntry> catalogue, const RunHooks& hooks) {
  // A closed pipe must become a write error, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  set_current_thread_name("main");

  const base::Environment environment = base::Environment::of_process();
  const std::vector<std::string> args = process_args();
  set_backtraces_enabled(backtraces_wanted(lookup_in(environment)));
  const ParseOutcome parsed = parse_settings(args, lookup_in(environment));
  if (!parsed.warning.empty()) base::write_all(2, parsed.warning);
  switch (parsed.kind) {
    case ParseOutcome::Kind::Help: {
      Output out(1);
      out.write(parsed.text);
      if (auto written = out.flush(); !written) io_failure(written.error());
      return;
    }
    case ParseOutcome::Kind::Error:
      base::write_all(2, "error: " + parsed.text + "\n");
      exit_now(101, false);
    case ParseOutcome::Kind::Fatal: fatal(parsed.text);
    case ParseOutcome::Kind::Run: break;
  }
  if (parsed.settings.list) {
    list(parsed.settings, catalogue);
    return;
  }
  run(parsed.settings, catalogue, environment, hooks);
}

void test_main(std::span<const TestEntry> catalogue) { test_main(catalogue, RunHooks{}); }

}  // namespace vrk::harness
