// The harness entry: settings, listing or run, and the process's exit status.
// Only this file ends the process or writes fatal errors (the signal thread
// of stop_signals.cpp ends it by a signal, as the signal itself would have),
// and only test_main reads the process's arguments and environment:
// everything below it is handed the one snapshot taken there.
#include "entry.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "capture.h"
#include "concurrency.h"
#include "engine.h"
#include "failure.h"
#include "report.h"
#include "selection.h"
#include "settings.h"
#include "stop_signals.h"
#include "terminfo.h"
#include "vrk/base/environment.h"
#include "vrk/base/file.h"
#include "vrk/base/signal.h"

namespace vrk::harness {

namespace {

// How long a report file may take nothing after a stop before it is given
// up, so that the stop still ends the process.
constexpr std::chrono::seconds kReportFileGrace{2};

std::size_t bench_name_width(std::span<const TestEntry> tests) {
  std::size_t width = 0;
  for (const TestEntry& entry : tests) {
    if (entry.bench != nullptr) width = std::max(width, entry.name.size());
  }
  return width;
}

// One entry into the harness: the snapshot of the environment, the hooks,
// and once a run starts, the channel a stop comes through. Every way out of
// the process goes through end() or returns from main().
class Entry {
 public:
  Entry(std::span<const TestEntry> catalogue, const EntryHooks& hooks, const RunHooks& run_hooks)
      : catalogue_(catalogue), hooks_(hooks), run_hooks_(run_hooks), environment_(base::Environment::of_process()) {}

  void enter() {
    backtraces_ = backtraces_wanted(lookup_in(environment_));
    set_backtraces_enabled(backtraces_);
    // Arguments that cannot be read must not turn a listing or a filtered
    // run into a run of every test.
    const Result<std::vector<std::string>, int> read_args = process_args();
    if (!read_args) {
      fatal("cannot read the command line from /proc/self/cmdline: " +
            IoError::from_errno(read_args.error()).description);
    }
    const std::vector<std::string>& args = *read_args;
    ParseOutcome parsed = parse_settings(args, lookup_in(environment_));
    if (!parsed.warning.empty()) base::write_all(2, parsed.warning);
    switch (parsed.kind) {
      case ParseOutcome::Kind::Help: {
        Output out(1);
        out.write(parsed.text);
        if (auto written = out.flush(); !written) io_failure(written.error());
        return;
      }
      case ParseOutcome::Kind::Error: base::write_all(2, "error: " + parsed.text + "\n"); end(101, false);
      case ParseOutcome::Kind::Fatal: fatal(parsed.text);
      case ParseOutcome::Kind::Run: break;
    }
    if (auto engine = read_engine_settings(parsed.settings, lookup_in(environment_)); !engine) fatal(engine.error());
    if (hooks_.configure) {
      if (const std::optional<std::string> unusable = hooks_.configure(environment_)) fatal(*unusable);
    }
    if (parsed.settings.list) {
      list(parsed.settings);
      return;
    }
    run(parsed.settings);
  }

 private:
  // Ends the process with `status`, or by the signal of a stop that came
  // first, once its hook has returned.
  [[noreturn]] void end(int status, bool threads_running) {
    if (hooks_.before_exit) hooks_.before_exit();
    std::fflush(stdout);
    std::fflush(stderr);
    if (channel_) {
      if (const std::optional<int> signo = channel_->close()) base::die_by_signal(*signo);
    }
    // Tests still running may use what static destructors would tear down;
    // quick_exit skips those. What they started outside the process the
    // before_exit hook has ended.
    if (threads_running) std::quick_exit(status);
    // No test thread is left, and only this thread ends the process by
    // exit(), so nothing races the exit handlers glibc warns about.
    std::exit(status);  // NOLINT(concurrency-mt-unsafe)
  }

  [[noreturn]] void io_failure(const IoError& error, bool threads_running = false) {
    base::write_all(2, "error: io error when listing tests: " + error.description + "\n");
    end(101, threads_running);
  }

  [[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current()) {
    write_main_failure_report(message, where);
    end(101, false);
  }

  // An engine's file that cannot be made: one line naming its variable.
  [[noreturn]] void file_failure(std::string_view variable, const std::string& path, int code) {
    base::write_all(2, "error: cannot create " + std::string(variable) + " `" + path +
                           "`: " + IoError::from_errno(code).description + "\n");
    end(101, false);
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

  std::optional<Palette> palette(const Settings& settings) const {
    const bool wanted = settings.color == ColorConfig::Always ||
                        (settings.color == ColorConfig::Auto && !settings.nocapture && isatty(1) == 1);
    if (!wanted) return std::nullopt;
    const auto terminal = terminal_from(environment_);
    if (!terminal) return std::nullopt;
    return palette_for(*terminal);
  }

  // After a stop, whether a report file that has taken nothing `since` (a
  // FIFO no one reads, one whose reader stalls) is given up: once it has
  // waited the grace period since the stop, or since its last progress if
  // that came later. Before a stop it waits as long as it takes. Main thread.
  bool give_up_report_file(std::chrono::steady_clock::time_point since) {
    if (!channel_ || channel_->stop_signal() == 0) return false;
    const auto now = std::chrono::steady_clock::now();
    if (!stop_seen_) stop_seen_ = now;
    return now - std::max(since, *stop_seen_) >= kReportFileGrace;
  }

  base::GiveUp report_file_patience() {
    return [this](std::chrono::steady_clock::time_point since) { return give_up_report_file(since); };
  }

  std::optional<LogFile> open_log(const Settings& settings) {
    if (!settings.logfile) return std::nullopt;
    auto created = LogFile::create(*settings.logfile, report_file_patience());
    if (!created) io_failure(created.error());
    return std::move(created).value();
  }

  void list(const Settings& settings) {
    std::optional<LogFile> log = open_log(settings);
    const std::vector<TestEntry> selected = select_tests(settings, catalogue_);
    std::vector<const TestEntry*> pointers;
    pointers.reserve(selected.size());
    for (const TestEntry& entry : selected) pointers.push_back(&entry);
    Output out(1);
    if (auto written = list_tests(out, settings, pointers); !written) io_failure(written.error());
    if (log) {
      for (const TestEntry& entry : selected) {
        if (auto written = log->write_listed(entry); !written) io_failure(written.error());
      }
    }
  }

  // Returns only when every selected test passed or was ignored and the
  // report file, if any, was written.
  void run(const Settings& settings) {
    const EnvLookup env = lookup_in(environment_);
    RunPlan plan;
    plan.settings = &settings;
    plan.start = std::chrono::steady_clock::now();
    plan.tests = select_tests(settings, catalogue_);
    plan.filtered_out = catalogue_.size() - plan.tests.size();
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
    plan.backtraces = backtraces_;
    plan.context = hooks_.context;
    plan.test_end = hooks_.test_end;
    plan.run_end = hooks_.run_end;
    if (hooks_.run_start) {
      RunStart start{.filters = settings.filters, .skip = settings.skip, .exact = settings.filter_exact};
      if (settings.shard) start.shard = std::pair{settings.shard->index, settings.shard->total};
      if (const std::optional<std::string> unusable = hooks_.run_start(start)) fatal(*unusable);
    }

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
    // The report file gets the document the junit format would print.
    std::string document;
    Output document_out(&document);
    std::unique_ptr<Formatter> junit_copy;
    std::unique_ptr<Formatter> both;
    if (settings.xml_output_file) {
      junit_copy = make_junit_formatter(document_out, settings);
      both = make_tee_formatter(*formatter, *junit_copy);
    }

    std::optional<LogFile> log = open_log(settings);
    if (settings.premature_exit_file) {
      if (const int code = touch_file(*settings.premature_exit_file); code != 0) {
        file_failure(kEnvPrematureExitFile, *settings.premature_exit_file, code);
      }
    }
    if (settings.shard_status_file) {
      if (const int code = touch_file(*settings.shard_status_file); code != 0) {
        file_failure(kEnvShardStatusFile, *settings.shard_status_file, code);
      }
    }

    channel_ = std::make_shared<RunChannel>();
    plan.channel = channel_;
    if (const int code = watch_stop_signals(channel_, hooks_.interrupt, run_hooks_.create_thread); code != 0) {
      fatal("failed to spawn thread to wait for stop signals: " + IoError::from_errno(code).description);
    }
    install_process_end_handlers();
    auto outcome = run_tests(plan, both ? *both : *formatter, log ? &*log : nullptr, run_hooks_);
    if (!outcome) {
      const RunError& error = outcome.error();
      if (error.kind == RunError::Kind::Fatal) fatal(error.message);
      io_failure(error.io, true);
    }
    bool written = true;
    if (settings.xml_output_file) {
      if (const int code = write_file_whole(*settings.xml_output_file, document, report_file_patience()); code != 0) {
        base::write_all(2, "error: cannot write " + std::string(kEnvXmlOutputFile) + " `" + *settings.xml_output_file +
                               "`: " + IoError::from_errno(code).description + "\n");
        written = false;
      }
    }
    // A stopped run leaves the premature-exit file: it did not end normally.
    if (outcome.value().stopped_by != 0) base::die_by_signal(outcome.value().stopped_by);
    if (const std::optional<int> signo = channel_->close()) base::die_by_signal(*signo);
    if (settings.premature_exit_file) ::unlink(settings.premature_exit_file->c_str());
    if (!outcome.value().success || !written) end(101, outcome.value().tests_left_running);
  }

  std::span<const TestEntry> catalogue_;
  const EntryHooks& hooks_;
  const RunHooks& run_hooks_;
  const base::Environment environment_;
  bool backtraces_ = false;  // VRK_BACKTRACE, read once
  std::shared_ptr<RunChannel> channel_;
  std::optional<std::chrono::steady_clock::time_point> stop_seen_;  // by give_up_report_file
};

}  // namespace

Result<std::vector<std::string>, int> process_args() {
  // The kernel's copy of the arguments, each ended by a NUL. Without /proc
  // there are none, and the help text names the program "...".
  const auto all = base::read_file("/proc/self/cmdline");
  std::vector<std::string> args;
  if (!all && all.error() != ENOENT) return vrk::err(all.error());
  if (!all || all->empty()) return args;
  const std::string_view text(all->data(), all->size() - (all->back() == '\0' ? 1 : 0));
  for (const std::string_view arg : base::split(text, '\0')) args.emplace_back(arg);
  return args;
}

void test_main(std::span<const TestEntry> catalogue, const EntryHooks& hooks, const RunHooks& run_hooks) {
  // A closed pipe must become a write error, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  set_current_thread_name("main");
  Entry(catalogue, hooks, run_hooks).enter();
}

void test_main(std::span<const TestEntry> catalogue, const EntryHooks& hooks) {
  test_main(catalogue, hooks, RunHooks{});
}

void test_main(std::span<const TestEntry> catalogue) { test_main(catalogue, EntryHooks{}, RunHooks{}); }

}  // namespace vrk::harness
