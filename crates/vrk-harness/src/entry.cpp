// The harness entry: settings, listing or run, and the process's exit status.
// Only this file ends the process or writes fatal errors.
#include "entry.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "capture.h"
#include "concurrency.h"
#include "failure.h"
#include "report.h"
#include "selection.h"
#include "settings.h"
#include "terminfo.h"

namespace vrk::harness {

namespace {

// glibc hands argc and argv to .init_array functions, which spares main
// from passing them on.
std::vector<std::string>* captured_args = nullptr;

void capture_args(int argc, char** argv, char**) {
  static std::vector<std::string> args;
  for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);
  captured_args = &args;
}

[[gnu::used, gnu::section(".init_array")]] void (*const capture_args_entry)(int, char**, char**) = capture_args;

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
  write_all(2, "error: io error when listing tests: " + error.description + "\n");
  exit_now(101, threads_running);
}

[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current()) {
  write_main_failure_report(message, where);
  exit_now(101, false);
}

std::size_t concurrency(const Settings& settings, const EnvLookup& env) {
  if (settings.test_threads) return *settings.test_threads;
  if (const auto value = env(kEnvThreads)) {
    const auto parsed = parse_unsigned(*value);
    if (!parsed || parsed.value() == 0) {
      fatal(std::string(kEnvThreads) + " is `" + *value + "`, should be a positive integer.");
    }
    return static_cast<std::size_t>(parsed.value());
  }
  return available_parallelism();
}

std::optional<Palette> palette(const Settings& settings) {
  const bool wanted = settings.color == ColorConfig::Always ||
                      (settings.color == ColorConfig::Auto && !settings.nocapture && isatty(1) == 1);
  if (!wanted) return std::nullopt;
  const auto terminal = terminal_from_env();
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

void list(const Settings& settings, std::span<const TestEntry> catalogue) {
  std::unique_ptr<LogFile> log;
  if (settings.logfile) {
    auto created = LogFile::create(*settings.logfile);
    if (!created) io_failure(created.error());
    log = std::move(created).value();
  }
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
void run(const Settings& settings, std::span<const TestEntry> catalogue, const EnvLookup& env,
         const RunHooks& hooks) {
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

  const bool colorable = settings.format == OutputFormat::Pretty || settings.format == OutputFormat::Terse;
  Output out(1, colorable ? palette(settings) : std::nullopt);
  std::unique_ptr<Formatter> formatter;
  switch (settings.format) {
    case OutputFormat::Pretty:
      formatter = make_pretty_formatter(out, settings, plan.concurrency > 1, bench_name_width(plan.tests));
      break;
    case OutputFormat::Terse: formatter = make_terse_formatter(out, settings, bench_name_width(plan.tests)); break;
    case OutputFormat::Json: formatter = make_json_formatter(out, settings); break;
    case OutputFormat::Junit: formatter = make_junit_formatter(out, settings); break;
  }

  std::unique_ptr<LogFile> log;
  if (settings.logfile) {
    auto created = LogFile::create(*settings.logfile);
    if (!created) io_failure(created.error());
    log = std::move(created).value();
  }

  install_process_end_handlers();
  auto outcome = run_tests(plan, *formatter, log.get(), hooks);
  if (!outcome) {
    const RunError& error = outcome.error();
    if (error.kind == RunError::Kind::Fatal) fatal(error.message);
    io_failure(error.io, true);
  }
  if (!outcome.value().success) exit_now(101, outcome.value().tests_left_running);
}

}  // namespace

std::vector<std::string> process_args() {
  if (captured_args != nullptr) return *captured_args;
  // Not started through glibc's loader path: the kernel's copy is complete.
  std::vector<std::string> args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  while (start < all.size()) {
    const auto end = all.find('\0', start);
    args.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

void test_main(std::span<const TestEntry> catalogue, const RunHooks& hooks) {
  // A closed pipe must become a write error, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  set_current_thread_name("main");

  const EnvLookup env = process_env();
  const std::vector<std::string> args = process_args();
  const ParseOutcome parsed = parse_settings(args, env);
  if (!parsed.warning.empty()) write_all(2, parsed.warning);
  switch (parsed.kind) {
    case ParseOutcome::Kind::Help: {
      Output out(1);
      out.write(parsed.text);
      if (auto written = out.flush(); !written) io_failure(written.error());
      return;
    }
    case ParseOutcome::Kind::Error:
      write_all(2, "error: " + parsed.text + "\n");
      exit_now(101, false);
    case ParseOutcome::Kind::Fatal: fatal(parsed.text);
    case ParseOutcome::Kind::Run: break;
  }
  if (parsed.settings.list) {
    list(parsed.settings, catalogue);
    return;
  }
  run(parsed.settings, catalogue, env, hooks);
}

void test_main(std::span<const TestEntry> catalogue) { test_main(catalogue, RunHooks{}); }

}  // namespace vrk::harness
