// The fixture's catalogues with a suite's hooks run as a program: runs
// stopped by SIGINT, SIGTERM and SIGHUP while tests hang and with tests never
// started, the configure hook's refusal, and a child's output relayed by
// child_output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "program_support.h"
#include "report_support.h"
#include "vrk/base/signal.h"
#include "vrk/testing/fifo.h"
#include "vrk/testing/scratch_folder.h"
#include "vrk/testing/text.h"
#include "vrk/testing/xml.h"

namespace vrk::harness {
namespace {

using program_test::EnvChanges;
using program_test::Ran;
using program_test::run;
using program_test::Stdout;
using program_test::Stop;
using report_test::json_lines;
using report_test::member_text;
using vrk::testing::file_text;
using vrk::testing::occurrences;
using vrk::testing::ScratchFolder;

namespace fs = std::filesystem;

EnvChanges stops_catalogue(EnvChanges more = {}) {
  more.emplace("HARNESS_FIXTURE_CATALOGUE", "stops");
  more.emplace("VRK_TEST_BOOTSTRAP", "1");
  return more;
}

std::string signal_name(int signo) { return std::string(base::signal_name(signo).value_or("?")); }

enum class Format { Pretty, Json, Junit };

// A run stopped while its tests hang, in each format, with one thread (a
// test passed before the hanging one, a later one never starts) and with
// two (both hang, the third never starts): the hook is called once, the
// hanging tests are reported failed as interrupted with what they printed,
// the one never started as not run, the reports are complete, the report
// file is whole, the premature-exit file stays, and the process ends by the
// signal.
TEST(StoppedRun, ReportsTheHangingTestsAndEndsByTheSignal) {
  const struct {
    int signo;
    int threads;
    Format format;
  } cases[] = {
      {SIGTERM, 1, Format::Pretty}, {SIGINT, 1, Format::Json},  {SIGTERM, 1, Format::Junit},
      {SIGINT, 2, Format::Pretty},  {SIGTERM, 2, Format::Json}, {SIGINT, 2, Format::Junit},
      {SIGHUP, 2, Format::Pretty},
  };
  for (const auto& c : cases) {
    const std::string what = signal_name(c.signo) + " with " + std::to_string(c.threads) + " thread(s), format " +
                             std::to_string(static_cast<int>(c.format));
    const std::vector<std::string> hanging = c.threads == 1
                                                 ? std::vector<std::string>{"hangs_released_by_hook"}
                                                 : std::vector<std::string>{"hangs_forever", "hangs_released_by_hook"};
    std::vector<std::string> args = {"--test-threads", std::to_string(c.threads), "--exact", "passes_quickly"};
    if (c.threads == 1) args.push_back("child_output_passes");
    args.insert(args.end(), hanging.begin(), hanging.end());
    if (c.format != Format::Pretty) {
      args.insert(args.end(), {"-Z", "unstable-options", "--format", c.format == Format::Json ? "json" : "junit"});
    }
    const ScratchFolder scratch;
    const std::string premature = scratch / "premature";
    const std::string report = scratch / "report.xml";
    const Ran ran = run(HARNESS_FIXTURE, args,
                        stops_catalogue({{"TEST_PREMATURE_EXIT_FILE", premature}, {"XML_OUTPUT_FILE", report}}),
                        Stdout::collected(), Stop{" is waiting\n", static_cast<int>(hanging.size()), {c.signo}});
    const std::string message = "interrupted by " + signal_name(c.signo);
    const std::size_t passed = c.threads == 1 ? 1 : 0;

    EXPECT_EQ(ran.signal(), c.signo) << what;
    EXPECT_EQ(occurrences(ran.err, "interrupt hook: " + signal_name(c.signo) + "\n"), 1) << what << ran.err;
    EXPECT_EQ(occurrences(ran.err, "interrupt hook"), 1) << what;
    EXPECT_TRUE(fs::exists(premature)) << what;
    const std::string document = file_text(report);
    EXPECT_EQ(vrk::testing::xml_faults(document), "") << what << document;
    EXPECT_EQ(occurrences(document, "<failure message=\"" + message + "\" type=\"assert\"/>"),
              static_cast<int>(hanging.size()))
        << what << document;

    switch (c.format) {
      case Format::Pretty: {
        for (const std::string& name : hanging) {
          EXPECT_EQ(occurrences(ran.out, "test " + name + " ... FAILED\n"), 1) << what << ran.out;
          EXPECT_NE(ran.out.find("---- " + name + " stdout ----\n" +
                                 (name == "hangs_forever" ? "stuck for good\n" : "waiting for the runner\n")),
                    std::string::npos)
              << what << ran.out;
        }
        EXPECT_EQ(occurrences(ran.out, "note: " + message + "\n"), static_cast<int>(hanging.size())) << what;
        EXPECT_EQ(occurrences(ran.out, "passes_quickly"), 1) << what;
        EXPECT_EQ(occurrences(ran.out, "test passes_quickly ... ignored, not run: " + message + "\n"), 1) << what;
        EXPECT_NE(program_test::normalised(ran.out).find("\ntest result: FAILED. " + std::to_string(passed) +
                                                         " passed; " + std::to_string(hanging.size()) +
                                                         " failed; 1 ignored; 0 measured; 2 filtered out; "
                                                         "finished in T\n\n"),
                  std::string::npos)
            << what << ran.out;
        break;
      }
      case Format::Json: {
        const auto lines = json_lines(ran.out);
        ASSERT_FALSE(lines.empty()) << what;
        EXPECT_EQ(member_text(lines.back(), "type"), "suite") << what;
        EXPECT_EQ(member_text(lines.back(), "event"), "failed") << what;
        EXPECT_EQ(member_text(lines.back(), "failed"), std::to_string(hanging.size())) << what;
        EXPECT_EQ(member_text(lines.back(), "passed"), std::to_string(passed)) << what;
        int interrupted = 0;
        for (const auto& line : lines) {
          if (member_text(line, "event") != "failed" || member_text(line, "type") != "test") continue;
          ++interrupted;
          EXPECT_EQ(member_text(line, "message"), message) << what;
          EXPECT_TRUE(member_text(line, "stdout").value_or("").ends_with("\n")) << what;
        }
        EXPECT_EQ(interrupted, static_cast<int>(hanging.size())) << what;
        break;
      }
      case Format::Junit: EXPECT_EQ(ran.out, document) << what; break;
    }
  }
}

EnvChanges queue_catalogue(EnvChanges more = {}) {
  more.emplace("HARNESS_FIXTURE_CATALOGUE", "queue");
  more.emplace("VRK_TEST_BOOTSTRAP", "1");
  return more;
}

// The queue catalogue's eighteen names, in the order they start.
std::vector<std::string> queue_names() {
  std::vector<std::string> names = {"early_fails", "early_passes_1", "early_passes_2"};
  for (int i = 1; i <= 4; ++i) names.push_back("hangs_" + std::to_string(i));
  for (int i = 1; i <= 10; ++i) names.push_back((i < 10 ? "later_0" : "later_") + std::to_string(i));
  names.emplace_back("later_ignored");
  return names;
}

// The queue of eighteen stopped by SIGTERM or SIGINT once its hanging tests
// wait, with one thread (three delivered, one running, fourteen never
// started) and with four (three, four, eleven), in every format: each
// selected test appears exactly once in the report, the report file and
// the log file, those never started as not run, and the counts add up to
// eighteen, with the note after the summary in the console formats.
TEST(StoppedRun, ReportsEveryTestNeverStartedAsNotRun) {
  enum class Shown { Pretty, Terse, Json, Junit };
  const std::vector<std::string> names = queue_names();
  for (const int signo : {SIGTERM, SIGINT}) {
    for (const int threads : {1, 4}) {
      for (const Shown shown : {Shown::Pretty, Shown::Terse, Shown::Json, Shown::Junit}) {
        const std::string what = signal_name(signo) + " with " + std::to_string(threads) + " thread(s), format " +
                                 std::to_string(static_cast<int>(shown));
        const std::string why = "interrupted by " + signal_name(signo);
        const std::size_t hanging = threads;
        const std::size_t failed = 1 + hanging;
        const std::size_t not_run = names.size() - 3 - hanging;
        const std::vector<std::string> never_started(names.begin() + static_cast<std::ptrdiff_t>(3 + hanging),
                                                     names.end());
        const ScratchFolder scratch;
        const std::string log_path = scratch / "queue.log";
        const std::string report = scratch / "queue.xml";
        std::vector<std::string> args = {"--test-threads", std::to_string(threads), "--logfile", log_path};
        switch (shown) {
          case Shown::Pretty: break;
          case Shown::Terse: args.emplace_back("--quiet"); break;
          case Shown::Json: args.insert(args.end(), {"-Z", "unstable-options", "--format", "json"}); break;
          case Shown::Junit: args.insert(args.end(), {"-Z", "unstable-options", "--format", "junit"}); break;
        }
        const Ran ran = run(HARNESS_FIXTURE, args, queue_catalogue({{"XML_OUTPUT_FILE", report}}), Stdout::collected(),
                            Stop{" is waiting\n", static_cast<int>(hanging), {signo}});
        const std::string document = file_text(report);
        const std::string log = file_text(log_path);

        EXPECT_EQ(ran.signal(), signo) << what << ran.err;
        EXPECT_EQ(vrk::testing::xml_faults(document), "") << what << document;
        EXPECT_EQ(occurrences(document, "<testcase "), static_cast<int>(names.size())) << what << document;
        EXPECT_EQ(occurrences(document, R"( failures=")" + std::to_string(failed) + R"(" tests="18" skipped=")" +
                                            std::to_string(not_run) + "\""),
                  1)
            << what << document;
        EXPECT_EQ(occurrences(document, R"(<failure message=")" + why + "\""), static_cast<int>(hanging)) << what;
        EXPECT_EQ(occurrences(log, "\n"), static_cast<int>(names.size())) << what << log;
        for (const std::string& name : names) {
          EXPECT_EQ(occurrences(document, R"( name=")" + name + "\""), 1) << what << name << document;
          EXPECT_EQ(occurrences(log, " " + name + "\n"), 1) << what << name << log;
        }
        for (const std::string& name : never_started) {
          EXPECT_EQ(occurrences(document, R"( name=")" + name + R"(" time="0"><skipped message="not run: )" + why +
                                              R"("/></testcase>)"),
                    1)
              << what << name << document;
          EXPECT_EQ(occurrences(log, "ignored: not run: " + why + " " + name + "\n"), 1) << what << name << log;
        }

        const std::string summary = "\ntest result: FAILED. 2 passed; " + std::to_string(failed) + " failed; " +
                                    std::to_string(not_run) +
                                    " ignored; 0 measured; 0 filtered out; finished in T\n\n" +
                                    "note: " + std::to_string(not_run) + " tests not run: " + why + "\n\n";
        switch (shown) {
          case Shown::Pretty:
            EXPECT_TRUE(program_test::normalised(ran.out).ends_with(summary)) << what << ran.out;
            for (const std::string& name : names) {
              EXPECT_EQ(occurrences(ran.out, "\ntest " + name + " ... "), 1) << what << name << ran.out;
            }
            for (const std::string& name : never_started) {
              EXPECT_EQ(occurrences(ran.out, "\ntest " + name + " ... ignored, not run: " + why + "\n"), 1)
                  << what << name << ran.out;
            }
            break;
          case Shown::Terse: {
            EXPECT_TRUE(program_test::normalised(ran.out).ends_with(summary)) << what << ran.out;
            // The marks and failure lines between the first line and the
            // closing sections, one per test: two passed, the failures,
            // then one `i` per test not run.
            const std::string head = "\nrunning 18 tests\n";
            ASSERT_TRUE(ran.out.starts_with(head)) << what << ran.out;
            std::string marks = ran.out.substr(head.size(), ran.out.find("\nfailures:\n") - head.size());
            EXPECT_EQ(occurrences(marks, " --- FAILED\n"), static_cast<int>(failed)) << what << marks;
            marks = std::regex_replace(marks, std::regex("[a-z_0-9]+ --- FAILED\n| [0-9]+/18\n"), "");
            EXPECT_EQ(marks, ".." + std::string(not_run, 'i')) << what << ran.out;
            break;
          }
          case Shown::Json: {
            const auto lines = json_lines(ran.out);
            ASSERT_FALSE(lines.empty()) << what;
            EXPECT_EQ(member_text(lines.front(), "test_count"), "18") << what;
            EXPECT_EQ(member_text(lines.back(), "type"), "suite") << what;
            EXPECT_EQ(member_text(lines.back(), "passed"), "2") << what;
            EXPECT_EQ(member_text(lines.back(), "failed"), std::to_string(failed)) << what;
            EXPECT_EQ(member_text(lines.back(), "ignored"), std::to_string(not_run)) << what;
            for (const std::string& name : names) {
              const bool started = std::find(never_started.begin(), never_started.end(), name) == never_started.end();
              int starts = 0;
              int results = 0;
              for (const auto& line : lines) {
                if (member_text(line, "type") != "test" || member_text(line, "name") != name) continue;
                if (member_text(line, "event") == "started") {
                  ++starts;
                  continue;
                }
                ++results;
                if (!started) {
                  EXPECT_EQ(member_text(line, "event"), "ignored") << what << name;
                  EXPECT_EQ(member_text(line, "message"), "not run: " + why) << what << name;
                }
              }
              EXPECT_EQ(starts, started ? 1 : 0) << what << name;
              EXPECT_EQ(results, 1) << what << name;
            }
            break;
          }
          case Shown::Junit: EXPECT_EQ(ran.out, document) << what; break;
        }
      }
    }
  }
}

// Under nohup SIGHUP stays ignored; a second signal while the first is
// being handled ends the process at once by the second, without waiting
// for a slow hook.
TEST(StoppedRun, IgnoredSignalsStayIgnoredAndASecondSignalEndsAtOnce) {
  const std::vector<std::string> args = {"--exact", "hangs_released_by_hook"};
  std::vector<std::string> nohup = {"-c", "trap '' HUP; exec \"$0\" \"$@\"", HARNESS_FIXTURE};
  nohup.insert(nohup.end(), args.begin(), args.end());
  const Ran ignored =
      run("/bin/sh", nohup, stops_catalogue(), Stdout::collected(), Stop{" is waiting\n", 1, {SIGHUP, SIGTERM}});
  EXPECT_EQ(ignored.signal(), SIGTERM);
  EXPECT_EQ(occurrences(ignored.err, "interrupt hook: SIGTERM\n"), 1) << ignored.err;
  EXPECT_EQ(occurrences(ignored.err, "SIGHUP"), 0) << ignored.err;

  const Ran twice = run(HARNESS_FIXTURE, args, stops_catalogue({{"HARNESS_FIXTURE_HOOK_MS", "20000"}}),
                        Stdout::collected(), Stop{" is waiting\n", 1, {SIGTERM, SIGINT}});
  EXPECT_EQ(twice.signal(), SIGINT);
  EXPECT_EQ(occurrences(twice.err, "interrupt hook: SIGTERM\n"), 1) << twice.err;
  EXPECT_EQ(occurrences(twice.out, "test result"), 0) << twice.out;
}

// Fills the pipe of the FIFO at `path` and holds a reader that never reads:
// a writer blocks at once. The FIFO, its held reader and its filled pipe
// last as long as the object.
class StalledFifo {
 public:
  explicit StalledFifo(const std::string& path) {
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path);
    reader_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader_ < 0 || writer < 0) throw std::runtime_error("open " + path);
    const std::string block(4096, 'x');
    while (::write(writer, block.data(), block.size()) > 0) {
    }
    ::close(writer);
  }
  ~StalledFifo() { ::close(reader_); }
  StalledFifo(const StalledFifo&) = delete;
  StalledFifo& operator=(const StalledFifo&) = delete;

 private:
  int reader_ = -1;
};

// No report file can keep a stop from ending the run: a JUnit file or a log
// file on a FIFO that no one opens or reads is given up a grace period
// after the stop, the console report is completed, and the process ends by
// the signal, whether the stop came while tests ran or once the run was over
// and its report file was being written. (Before, the first signal was
// swallowed and only a second ended the process.)
TEST(StoppedRun, AReportFileNoOneReadsIsGivenUpAndTheStopEndsTheRun) {
  // Two threads: the stop comes while the main thread writes the quick
  // test's result, or before it; either way the files wait after the stop.
  const std::vector<std::string> hanging = {"--test-threads", "2", "--exact", "passes_quickly",
                                            "hangs_released_by_hook"};
  const Stop on_waiting{" is waiting\n", 1, {SIGTERM}};
  {
    const ScratchFolder scratch;
    const std::string fifo = scratch / "report.xml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const Ran ran =
        run(HARNESS_FIXTURE, hanging, stops_catalogue({{"XML_OUTPUT_FILE", fifo}}), Stdout::collected(), on_waiting);
    EXPECT_EQ(ran.signal(), SIGTERM) << ran.err;
    EXPECT_NE(ran.out.find("test hangs_released_by_hook ... FAILED\n"), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find("\ntest result: FAILED. "), std::string::npos) << ran.out;
    EXPECT_NE(ran.err.find("error: cannot write XML_OUTPUT_FILE `" + fifo + "`: Operation canceled (os error 125)\n"),
              std::string::npos)
        << ran.err;
  }
  {
    // The log's writes block from the first result on.
    const ScratchFolder scratch;
    const std::string fifo = scratch / "log";
    const StalledFifo stalled(fifo);
    std::vector<std::string> args = hanging;
    args.insert(args.end(), {"--logfile", fifo});
    const Ran ran = run(HARNESS_FIXTURE, args, stops_catalogue(), Stdout::collected(), on_waiting);
    EXPECT_EQ(ran.signal(), SIGTERM) << ran.err;
    EXPECT_NE(ran.out.find("test hangs_released_by_hook ... FAILED\n"), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find("\ntest result: FAILED. "), std::string::npos) << ran.out;
  }
  {
    // A run that has ended waits for the FIFO's reader; the stop comes then.
    const ScratchFolder scratch;
    const std::string fifo = scratch / "report.xml";
    const std::string console = scratch / "console";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EnvChanges env = stops_catalogue({{"XML_OUTPUT_FILE", fifo}});
    for (const std::string_view name : setting_variables()) env.try_emplace(std::string(name));
    const Ran ran =
        vrk::testing::run_program({.path = HARNESS_FIXTURE,
                                   .args = {"--exact", "passes_quickly"},
                                   .env = env,
                                   .stdout_to = Stdout::file(console),
                                   .on_start =
                                       [&](pid_t pid) {
                                         while (file_text(console).find("test result: ok.") == std::string::npos) {
                                           std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                         }
                                         ::kill(pid, SIGTERM);
                                       },
                                   .give_up = std::chrono::seconds(60)});
    EXPECT_EQ(ran.signal(), SIGTERM) << ran.err;
    EXPECT_NE(ran.err.find("error: cannot write XML_OUTPUT_FILE `" + fifo + "`: Operation canceled (os error 125)\n"),
              std::string::npos)
        << ran.err;
  }
}

// The files opened before the run (the log, the status and premature-exit
// files) wait for their reader before the signals are taken: a stop then
// ends the process at once, by the signal.
TEST(StoppedRun, AStopWhileAFileOfTheStartWaitsEndsTheProcessByTheSignal) {
  for (const char* variable : {"--logfile", "TEST_PREMATURE_EXIT_FILE", "TEST_SHARD_STATUS_FILE"}) {
    const ScratchFolder scratch;
    const std::string fifo = scratch / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> args = {"--exact", "passes_quickly"};
    EnvChanges env = stops_catalogue();
    if (std::string_view(variable).starts_with("--")) {
      args.insert(args.end(), {variable, fifo});
    } else {
      env[variable] = fifo;
    }
    for (const std::string_view name : setting_variables()) env.try_emplace(std::string(name));
    const Ran ran = vrk::testing::run_program({.path = HARNESS_FIXTURE,
                                               .args = args,
                                               .env = env,
                                               .on_start =
                                                   [](pid_t pid) {
                                                     std::this_thread::sleep_for(std::chrono::milliseconds(200));
                                                     ::kill(pid, SIGTERM);
                                                   },
                                               .give_up = std::chrono::seconds(60)});
    EXPECT_EQ(ran.signal(), SIGTERM) << variable << "\n" << ran.err;
    EXPECT_EQ(ran.out, "") << variable;
  }
}

// A FIFO that is read gets the whole document, as a file would, in a run
// that ends and in one that is stopped.
TEST(StoppedRun, AFifoThatIsReadGetsTheWholeDocument) {
  for (const bool stopped : {false, true}) {
    const ScratchFolder scratch;
    vrk::testing::FifoReader reader(scratch / "report.xml");
    // One thread: the hanging test first, the quick one never started.
    std::vector<std::string> args = {"--test-threads", "1", "--exact", "passes_quickly"};
    if (stopped) args.emplace_back("hangs_released_by_hook");
    args.insert(args.end(), {"-Z", "unstable-options", "--format", "junit"});
    const Ran ran =
        run(HARNESS_FIXTURE, args, stops_catalogue({{"XML_OUTPUT_FILE", reader.path()}}), Stdout::collected(),
            stopped ? std::optional<Stop>(Stop{" is waiting\n", 1, {SIGTERM}}) : std::nullopt);
    EXPECT_EQ(ran.signal(), stopped ? SIGTERM : 0) << ran.err;
    const std::string document = reader.finish();
    EXPECT_EQ(document, ran.out) << stopped;
    EXPECT_EQ(vrk::testing::xml_faults(document), "") << document;
    EXPECT_EQ(occurrences(document, "<failure message=\"interrupted by SIGTERM\""), stopped ? 1 : 0) << document;
    EXPECT_EQ(occurrences(document, "<skipped message=\"not run: interrupted by SIGTERM\"/>"), stopped ? 1 : 0)
        << document;
  }
}

// A suite setting its configure hook refuses stops the harness as any
// unusable setting does, before anything is listed, run or created.
TEST(ConfigureHook, RefusalStopsBeforeAnythingIsListedOrRun) {
  const std::string message = "VRK_RUNNER_TIMEOUT is `abc`, should be a positive number of seconds.";
  const ScratchFolder scratch;
  const std::string premature = scratch / "premature";
  for (const bool listing : {false, true}) {
    const EnvChanges env = {{"HARNESS_FIXTURE_UNUSABLE", message}, {"TEST_PREMATURE_EXIT_FILE", premature}};
    const Ran ran = run(HARNESS_FIXTURE, listing ? std::vector<std::string>{"--list"} : std::vector<std::string>{},
                        stops_catalogue(env));
    EXPECT_EQ(ran.exit_code(), 101);
    EXPECT_EQ(ran.out, "");
    const std::string err = program_test::normalised(ran.err);
    EXPECT_TRUE(err.starts_with("\nthread 'main' (TID) panicked at crates/vrk-harness/src/entry.cpp:")) << err;
    EXPECT_NE(err.find(":\n" + message + "\n"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(premature));
  }
  // Help is not a run or a listing: the hook is not asked.
  const Ran help = run(HARNESS_FIXTURE, {"--help"}, stops_catalogue({{"HARNESS_FIXTURE_UNUSABLE", message}}));
  EXPECT_EQ(help.exit_code(), 0);
}

// The hooks a suite keeps its own record with: the selection at the start,
// every selected test's result once, with its time and why it failed or was
// not run, and the end's counts and signal, also for a stopped run; and a
// start the suite refuses, which stops the run before anything is reported.
TEST(RecordHooks, HearOfTheSelectionEveryResultAndTheEndOfAStoppedRun) {
  const ScratchFolder scratch;
  const std::string hooks = scratch / "hooks";
  const Ran ran = run(
      HARNESS_FIXTURE, {"--test-threads", "4", "--skip", "later_10", "--exact"},
      queue_catalogue({{"HARNESS_FIXTURE_HOOKS_FILE", hooks}, {"TEST_TOTAL_SHARDS", "1"}, {"TEST_SHARD_INDEX", "0"}}),
      Stdout::collected(), Stop{" is waiting\n", 4, {SIGTERM}});
  EXPECT_EQ(ran.signal(), SIGTERM) << ran.err;
  const std::vector<std::string> lines = vrk::testing::lines_of(file_text(hooks));
  ASSERT_EQ(lines.size(), 19U) << file_text(hooks);
  EXPECT_EQ(lines.front(), "start filters= skip=later_10 exact=1 shard=0/1");
  EXPECT_EQ(lines.back(), "run passed=2 failed=5 ignored=0 not_run=10 filtered_out=1 signal=15 timed");
  const std::vector<std::string> ends(lines.begin() + 1, lines.end() - 1);
  const auto has = [&](const std::string& line) { return std::find(ends.begin(), ends.end(), line) != ends.end(); };
  EXPECT_TRUE(has("end early_fails failed timed checked and failed")) << file_text(hooks);
  EXPECT_TRUE(has("end early_passes_1 passed timed -")) << file_text(hooks);
  for (const char* name : {"hangs_1", "hangs_2", "hangs_3", "hangs_4"}) {
    EXPECT_TRUE(has("end " + std::string(name) + " failed timed interrupted by SIGTERM")) << name;
  }
  EXPECT_TRUE(has("end later_ignored not_run untimed not run: interrupted by SIGTERM")) << file_text(hooks);
  EXPECT_FALSE(has("end later_10 not_run untimed not run: interrupted by SIGTERM"));

  const std::string refused_hooks = scratch / "refused";
  const Ran refused = run(HARNESS_FIXTURE, {},
                          stops_catalogue({{"HARNESS_FIXTURE_HOOKS_FILE", refused_hooks},
                                           {"HARNESS_FIXTURE_START_REFUSAL", "VRK_RUN_RECORD is `x`."}}));
  EXPECT_EQ(refused.exit_code(), 101);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("\nVRK_RUN_RECORD is `x`.\n"), std::string::npos) << refused.err;
  EXPECT_EQ(vrk::testing::lines_of(file_text(refused_hooks)).size(), 1U);
}

// A child's output, relayed from the test's thread and from a thread it
// spawned: captured into the test's output in every format (once), copied
// to standard error in the console formats a person reads, and kept off the
// console in the machine-readable ones; with capture off it goes to
// standard error only.
TEST(ChildOutput, CapturedEverywhereEchoedOnlyWhereAPersonReads) {
  const std::string lines = "runner: first line\nrunner: second line\n";
  const std::vector<std::string> args = {"--test-threads",     "1", "--show-output", "--exact", "child_output_fails",
                                         "child_output_passes"};
  const auto with_args = [&](std::vector<std::string> more) {
    more.insert(more.begin(), args.begin(), args.end());
    return more;
  };
  for (const bool terse : {false, true}) {
    const Ran ran = run(HARNESS_FIXTURE, with_args({"--format", terse ? "terse" : "pretty"}), stops_catalogue());
    EXPECT_EQ(ran.exit_code(), 101);
    EXPECT_EQ(ran.err, lines + "runner: all good\n");
    EXPECT_NE(ran.out.find("---- child_output_fails stdout ----\n" + lines + "captured print\n\nthread "),
              std::string::npos)
        << ran.out;
    EXPECT_NE(ran.out.find("---- child_output_passes stdout ----\nrunner: all good\n"), std::string::npos) << ran.out;
  }

  const Ran json = run(HARNESS_FIXTURE, with_args({"-Z", "unstable-options", "--format", "json"}), stops_catalogue());
  EXPECT_EQ(json.err, "");
  EXPECT_EQ(occurrences(json.out, "runner: first line"), 1);
  for (const auto& line : json_lines(json.out)) {
    if (member_text(line, "name") == "child_output_fails" && member_text(line, "event") == "failed") {
      EXPECT_TRUE(member_text(line, "stdout").value_or("").starts_with(lines + "captured print\n")) << json.out;
    }
    if (member_text(line, "name") == "child_output_passes" && member_text(line, "event") == "ok") {
      EXPECT_EQ(member_text(line, "stdout"), "runner: all good\n");
    }
  }

  const Ran junit = run(HARNESS_FIXTURE, with_args({"-Z", "unstable-options", "--format", "junit"}), stops_catalogue());
  EXPECT_EQ(junit.err, "");
  EXPECT_EQ(vrk::testing::xml_faults(junit.out), "") << junit.out;
  EXPECT_EQ(occurrences(junit.out, "<![CDATA[runner: first line]]>&#xA;<![CDATA[runner: second line]]>"), 1)
      << junit.out;

  const Ran uncaptured = run(HARNESS_FIXTURE, with_args({"--no-capture"}), stops_catalogue());
  EXPECT_TRUE(uncaptured.err.starts_with(lines)) << uncaptured.err;
  EXPECT_EQ(occurrences(uncaptured.err, "runner: first line"), 1);
  EXPECT_EQ(occurrences(uncaptured.out, "runner:"), 0) << uncaptured.out;
}

}  // namespace
}  // namespace vrk::harness
