// Runs the fixture catalogue as a real program and compares its output as
// exact text, with thread ids and times normalised.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "program_support.h"
#include "vrk/testing/text.h"

namespace {

using vrk::harness::program_test::EnvChanges;
using vrk::harness::program_test::normalised;
using vrk::harness::program_test::Ran;
using vrk::harness::program_test::run;
using vrk::harness::program_test::Stdout;
using vrk::testing::occurrences;

// Arguments name the tests out of order, yet the report lists fails_plainly first, because tests
// run in catalogue order and not in argument order. With --exact a filter must equal the whole
// name; without it "passes" would also select expected_but_passes and nested::unit_passes. The
// catalogue has 24 entries, so 3 selected leave 21 filtered out, and adding an entry changes that
// number.
TEST(Fixture, OneFailureGivesTheFailuresSectionAndStatus101) {
  const Ran ran =
      run(HARNESS_FIXTURE, {"--exact", "passes", "passes_printing", "fails_plainly", "--test-threads", "1"});
  EXPECT_EQ(ran.exit_code(), 101);
  EXPECT_EQ(normalised(ran.out),
            "\nrunning 3 tests\n"
            "test fails_plainly ... FAILED\n"
            "test passes ... ok\n"
            "test passes_printing ... ok\n"
            "\nfailures:\n"
            "\n---- fails_plainly stdout ----\n"
            "checking the answer\n"
            "\nthread 'fails_plainly' (TID) panicked at crates/vrk-harness/tests/fixture_main.cpp:38:21:\n"
            "assertion failed: answer == 42\n"
            "note: run with `VRK_BACKTRACE=1` environment variable to display a backtrace\n"
            "\n"
            "\nfailures:\n"
            "    fails_plainly\n"
            "\ntest result: FAILED. 2 passed; 1 failed; 0 ignored; 0 measured; 21 filtered out; finished in T\n\n");
  EXPECT_EQ(ran.err, "");
}

// Without --exact the two filters match as substrings: five names contain "expected_" and two
// contain "throws_". One test thread keeps the seven result lines in catalogue order, so they can
// be matched as one block.
TEST(Fixture, JudgingMessagesAndOnlyTheFirstReportCarriesTheNote) {
  const Ran ran = run(HARNESS_FIXTURE, {"expected_", "throws_", "--test-threads", "1"});
  EXPECT_EQ(ran.exit_code(), 101);
  const std::string out = normalised(ran.out);
  EXPECT_NE(out.find("test expected_any_fails - should panic ... ok\n"
                     "test expected_but_passes - should panic ... FAILED\n"
                     "test expected_text_fails - should panic ... ok\n"
                     "test expected_text_non_message - should panic ... FAILED\n"
                     "test expected_text_wrong - should panic ... FAILED\n"
                     "test throws_int ... FAILED\n"
                     "test throws_std_exception ... FAILED\n"),
            std::string::npos)
      << out;
  // Nothing was thrown here, so there is no failure position to show; 70:6 is the line and column
  // stored in the catalogue entry.
  EXPECT_NE(out.find("---- expected_but_passes stdout ----\n"
                     "note: test did not panic as expected at crates/vrk-harness/tests/fixture_main.cpp:70:6\n"),
            std::string::npos);
  // The body throws the int 7, which has no text to search for "no card", so the report names the
  // type instead. A plain throw also carries no source position, and the entry's nominal 68:6
  // takes its place.
  EXPECT_NE(out.find("---- expected_text_non_message stdout ----\n"
                     "\nthread 'expected_text_non_message' (TID) panicked at "
                     "crates/vrk-harness/tests/fixture_main.cpp:68:6:\n"
                     "aborted with a value of type `int`\n"
                     "note: expected panic with string value,\n found non-string value: `int`\n"
                     "     expected substring: \"no card\"\n"),
            std::string::npos);
  EXPECT_NE(out.find("---- expected_text_wrong stdout ----\n"
                     "\nthread 'expected_text_wrong' (TID) panicked at "
                     "crates/vrk-harness/tests/fixture_main.cpp:62:48:\n"
                     "disk \"full\"\n"
                     "note: panic did not contain expected string\n"
                     "      panic message: \"disk \\\"full\\\"\"\n"
                     " expected substring: \"no card\"\n"),
            std::string::npos);
  // An exception derived from std::exception is reported by its what() text, at the nominal
  // position of the catalogue entry.
  EXPECT_NE(out.find("\nthread 'throws_std_exception' (TID) panicked at "
                     "crates/vrk-harness/tests/fixture_main.cpp:91:6:\nruntime trouble\n"),
            std::string::npos);
  // The first report is the one of the passing expected_any_fails.
  EXPECT_EQ(occurrences(out, "note: run with `VRK_BACKTRACE=1`"), 0);
  // Passed are expected_any_fails and expected_text_fails, whose failures are what their entries
  // ask for. The other three expected_ tests and both throws_ tests make up the 5.
  EXPECT_NE(out.find("2 passed; 5 failed;"), std::string::npos);
}

TEST(Fixture, BacktracesReplaceTheNoteWhenOn) {
  const Ran ran = run(HARNESS_FIXTURE, {"fails_plainly", "--exact"}, {{"VRK_BACKTRACE", "1"}});
  EXPECT_EQ(ran.exit_code(), 101);
  EXPECT_EQ(occurrences(ran.out, "note: run with"), 0);
  // The backtrace heading must follow the message directly, in the place where the note would
  // otherwise stand.
  EXPECT_NE(ran.out.find("assertion failed: answer == 42\nstack backtrace:\n"), std::string::npos);
  // The value "0" counts as off, the same as leaving the variable unset, so the note comes back.
  const Ran off = run(HARNESS_FIXTURE, {"fails_plainly", "--exact"}, {{"VRK_BACKTRACE", "0"}});
  EXPECT_EQ(occurrences(off.out, "note: run with `VRK_BACKTRACE=1` environment variable to display a backtrace\n"), 1);
}

// The filters name spawns_thread first, but its block is expected second, in catalogue order. Text
// from print(), eprint() and a thread started with vrk::harness::spawn all lands in the block of
// the test it belongs to, in the order written.
TEST(Fixture, CapturesHelperThreadsAndShowsPassingOutputOnRequest) {
  // One thread, so that the successes come in catalogue order.
  const Ran ran = run(HARNESS_FIXTURE, {"spawns_thread", "passes_printing", "--show-output", "--test-threads", "1"});
  EXPECT_EQ(ran.exit_code(), 0);
  EXPECT_NE(ran.out.find("---- passes_printing stdout ----\nhello from a passing test\nand from its error stream\n\n"
                         "---- spawns_thread stdout ----\nbefore the helper\nfrom the helper thread\n"
                         "after the helper\n\n"),
            std::string::npos)
      << ran.out;
  // Because passes_printing also writes with eprint(), an empty error stream shows that this
  // output was captured too.
  EXPECT_EQ(ran.err, "");
}

// With capture off, the start of a result line is written before the body runs, so the body's
// first output continues that line and the result lands on a line of its own. A single test thread
// keeps the output of the two tests from mixing.
TEST(Fixture, CaptureOffWritesStraightToTheStreams) {
  const Ran ran = run(HARNESS_FIXTURE, {"passes_printing", "fails_plainly", "--test-threads", "1", "--no-capture"});
  EXPECT_EQ(ran.exit_code(), 101);
  EXPECT_NE(ran.out.find("test fails_plainly ... checking the answer\nFAILED\n"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("test passes_printing ... hello from a passing test\nok\n"), std::string::npos);
  EXPECT_NE(ran.err.find("and from its error stream\n"), std::string::npos);
  EXPECT_NE(normalised(ran.err).find("\nthread 'fails_plainly' (TID) panicked at "), std::string::npos);
  // The first heading has no blocks under it, since nothing was captured; the list of failed names
  // still follows.
  EXPECT_NE(ran.out.find("\nfailures:\n\nfailures:\n    fails_plainly\n"), std::string::npos);
}

// Two threads share three tests that hold one mutex for 300 ms each. The test that has to wait
// first runs for about 600 ms, three warning periods of 200 ms, and must still be warned a single
// time. The quickest takes 300 ms, so it passes the 200 ms mark as well.
TEST(Fixture, EachWaitingTestIsWarnedOnce) {
  const Ran ran = run(HARNESS_FIXTURE, {"card_user", "--test-threads", "2"},
                      {{"HARNESS_FIXTURE_WARN_MS", "200"}, {"HARNESS_FIXTURE_HOLD_MS", "300"}});
  EXPECT_EQ(ran.exit_code(), 0);
  for (const std::string name : {"card_user_a", "card_user_b", "card_user_c"}) {
    // The warning names the period the fixture was given, in whole seconds.
    EXPECT_EQ(occurrences(ran.out, "test " + name + " has been running for over 0 seconds\n"), 1) << ran.out;
    EXPECT_EQ(occurrences(ran.out, "test " + name + " ... ok\n"), 1);
  }
}

// The catalogue entry is of kind Integration, so the integration limits apply. The body sleeps 150
// ms by default, beyond both numbers in "10,50", and the test fails although its body ends
// normally.
TEST(Fixture, EnsureTimeFailsSlowTests) {
  const Ran ran = run(HARNESS_FIXTURE, {"sleeps", "-Zunstable-options", "--ensure-time"},
                      {{"VRK_TEST_BOOTSTRAP", "1"}, {"VRK_TEST_TIME_INTEGRATION", "10,50"}});
  EXPECT_EQ(ran.exit_code(), 101);
  EXPECT_NE(normalised(ran.out).find("test sleeps ... FAILED (time limit exceeded) <T>\n"), std::string::npos)
      << ran.out;
  EXPECT_NE(ran.out.find("\nfailures (time limit exceeded):\n    sleeps\n"), std::string::npos);
}

// The catalogue marks terminates as ignored, so --ignored is needed to run it. Its helper thread
// fails, which aborts the whole process; output captured until then must still come out.
TEST(Fixture, TestEndingTheProcessWritesItsOutputFirst) {
  const Ran ran = run(HARNESS_FIXTURE, {"terminates", "--ignored"});
  EXPECT_EQ(ran.signal(), SIGABRT);
  EXPECT_NE(ran.out.find("written before the end\n"), std::string::npos) << ran.out;
  // The helper thread has no name of its own, hence '<unnamed>'. The line number is left out of
  // the expected text, so edits to the fixture do not break this check.
  EXPECT_NE(normalised(ran.err).find("\nthread '<unnamed>' (TID) panicked at "
                                     "crates/vrk-harness/tests/fixture_main.cpp:"),
            std::string::npos)
      << ran.err;
}

// Standard output is a pipe that nobody reads, so writing to it gives EPIPE, error 32. Expecting
// an exit code and not a signal also pins that SIGPIPE does not kill the harness.
TEST(Fixture, ClosedStandardOutputIsAnIoError) {
  const Ran ran = run(HARNESS_FIXTURE, {"passes"}, {}, Stdout::unread_pipe());
  EXPECT_EQ(ran.exit_code(), 101);
  EXPECT_EQ(ran.err, "error: io error when listing tests: Broken pipe (os error 32)\n");
}

TEST(Fixture, BadThreadCountIsFatal) {
  const Ran ran = run(HARNESS_FIXTURE, {"passes"}, {{"VRK_TEST_THREADS", "two"}});
  EXPECT_EQ(ran.exit_code(), 101);
  // The setting is rejected before the "running" line is printed, so standard output stays empty.
  EXPECT_EQ(ran.out, "");
  const std::string err = normalised(ran.err);
  EXPECT_TRUE(err.starts_with("\nthread 'main' (TID) panicked at crates/vrk-harness/src/entry.cpp:")) << err;
  EXPECT_NE(err.find(":\nVRK_TEST_THREADS is `two`, should be a positive integer.\n"), std::string::npos);
}

// A system short of threads, through the fixture's stand-in for
// pthread_create. The two threads of the stop signals start first: without
// them a run could not be stopped in order, so it does not start at all.
TEST(OutOfThreads, NoThreadForTheStopSignalsIsAFailureReportAndNothingRuns) {
  // Both stop threads are required: with 0 the first is refused, with 1 the second. Either way the
  // result is the same report and EAGAIN, error 11.
  for (const char* threads : {"0", "1"}) {
    const Ran ran = run(HARNESS_FIXTURE, {"passes"}, {{"HARNESS_FIXTURE_THREADS", threads}});
    EXPECT_EQ(ran.exit_code(), 101) << threads;
    EXPECT_EQ(ran.out, "") << threads;
    const std::string err = normalised(ran.err);
    EXPECT_TRUE(err.starts_with("\nthread 'main' (TID) panicked at crates/vrk-harness/src/entry.cpp:")) << err;
    EXPECT_NE(err.find(":\nfailed to spawn thread to wait for stop signals: Resource temporarily unavailable (os "
                       "error 11)\n"),
              std::string::npos)
        << err;
  }
}

// Tests that get no thread of their own run on the main thread, one after
// the other, and are reported as they would be on threads of their own.
TEST(OutOfThreads, TestsWithoutAThreadRunOnTheMainThread) {
  const std::vector<std::string> args = {"--exact", "passes", "passes_printing", "fails_plainly", "spawns_thread"};
  // A limit of 2 is used up by the stop threads, which leaves none for the tests. The helper that
  // spawns_thread starts is not refused, or that test would fail.
  for (const char* threads : {"1", "4"}) {
    std::vector<std::string> with_threads = args;
    with_threads.insert(with_threads.end(), {"--test-threads", threads});
    const Ran usual = run(HARNESS_FIXTURE, with_threads);
    const Ran short_of_threads = run(HARNESS_FIXTURE, with_threads, {{"HARNESS_FIXTURE_THREADS", "2"}});
    EXPECT_EQ(short_of_threads.exit_code(), 101) << threads;
    const std::string out = normalised(short_of_threads.out);
    // With one test thread the usual run is in catalogue order too, so the whole texts can be
    // compared. With four, the usual order of completion can vary, so the expected lines are
    // spelled out instead.
    if (std::string_view(threads) == "1") {
      EXPECT_EQ(out, normalised(usual.out));
    } else {
      // One at a time on the main thread: in start order.
      EXPECT_NE(out.find("test fails_plainly ... FAILED\ntest passes ... ok\ntest passes_printing ... ok\n"
                         "test spawns_thread ... ok\n"),
                std::string::npos)
          << out;
      EXPECT_NE(out.find("\ntest result: FAILED. 3 passed; 1 failed;"), std::string::npos) << out;
    }
    EXPECT_EQ(short_of_threads.err, "") << threads;
  }
}

// The same with real limits: with the stack limit (the default stack size
// of a thread) at 4 GiB and the address space at 2 GiB, no thread of the
// default size can be mapped, while test threads (2 MiB) still can.
TEST(OutOfThreads, UnderMemoryLimitsAThreadThatCannotStartIsAFailureReport) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve terabytes of address space at start, which ulimit -v refuses; "
                  "the fixture's stand-in for pthread_create covers the same paths there";
#endif
  // Bash takes both limits in KiB: 4194304 is 4 GiB of stack and 2097152 is 2 GiB of address
  // space. The && chain keeps the fixture from starting if a limit cannot be set.
  const std::string limits = "ulimit -s 4194304 && ulimit -v 2097152 && ";
  // After bash -c, the first argument becomes $0 and the rest $@, so the fixture's path and
  // arguments need no quoting inside the script. The exec replaces the shell, so the limits carry
  // over and the exit status is the fixture's own.
  const Ran stopless = run("/bin/bash", {"-c", limits + "exec \"$0\" \"$@\"", HARNESS_FIXTURE, "--exact", "passes"});
  EXPECT_EQ(stopless.exit_code(), 101) << stopless.err;
  EXPECT_EQ(stopless.out, "");
  EXPECT_NE(stopless.err.find("\nfailed to spawn thread to wait for stop signals: Resource temporarily unavailable"),
            std::string::npos)
      << stopless.err;

  // With every stop signal ignored there are no stop threads, and the
  // helper a test spawns is what cannot start.
  const Ran helper = run("/bin/bash", {"-c", "trap '' INT TERM HUP && " + limits + "exec \"$0\" \"$@\"",
                                       HARNESS_FIXTURE, "--exact", "spawns_thread", "passes"});
  // Signals ignored through trap '' stay ignored across exec, which is how the fixture comes to
  // start with every stop signal ignored.
  EXPECT_EQ(helper.exit_code(), 101) << helper.err;
  const std::string out = normalised(helper.out);
  // The refused spawn is a failure of the calling test: it is reported in that test's name, at a
  // position in the fixture, after the output already captured.
  EXPECT_NE(out.find("---- spawns_thread stdout ----\nbefore the helper\n\nthread 'spawns_thread' (TID) panicked at "
                     "crates/vrk-harness/tests/fixture_main.cpp:"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(":\nfailed to spawn thread: Resource temporarily unavailable (os error 11)\n"), std::string::npos)
      << out;
  // The other test still passes, since its own thread has the smaller stack and fits in the
  // address space.
  EXPECT_NE(out.find("\ntest result: FAILED. 1 passed; 1 failed;"), std::string::npos) << out;
}

TEST(Fixture, ColourComesFromTheTerminalDescription) {
  // Removing TERMINFO and TERMINFO_DIRS keeps the caller's own terminal descriptions out, so the
  // sequences come from the system's xterm-256color entry. Its reset is \x1b(B\x1b[m, which the
  // checks below rely on.
  const EnvChanges xterm = {{"TERM", "xterm-256color"}, {"TERMINFO", std::nullopt}, {"TERMINFO_DIRS", std::nullopt}};
  const Ran ran = run(HARNESS_FIXTURE, {"passes", "fails_plainly", "--color", "always"}, xterm);
  EXPECT_NE(ran.out.find("test fails_plainly ... \x1b[31mFAILED\x1b(B\x1b[m\n"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("test passes ... \x1b[32mok\x1b(B\x1b[m\n"), std::string::npos);
  EXPECT_NE(ran.out.find("\ntest result: \x1b[31mFAILED\x1b(B\x1b[m. "), std::string::npos);

  // With no TERM at all there is no colour, even with --color always and MSYSCON set.
  EnvChanges unset = xterm;
  unset["TERM"] = std::nullopt;
  unset["MSYSCON"] = "mintty.exe";
  const Ran plain = run(HARNESS_FIXTURE, {"passes", "--color", "always"}, unset);
  EXPECT_EQ(plain.out.find('\x1b'), std::string::npos);

  // A TERM without a description gives no colour by itself; together with MSYSCON=mintty.exe it
  // does. The reset is then \x1b[0m, which tells these built-in sequences from the ones read from
  // a description.
  EnvChanges unknown = xterm;
  unknown["TERM"] = "no-such-terminal";
  const Ran fallback = run(HARNESS_FIXTURE, {"passes", "--color", "always"}, unknown);
  EXPECT_EQ(fallback.out.find('\x1b'), std::string::npos);
  unknown["MSYSCON"] = "mintty.exe";
  const Ran mintty = run(HARNESS_FIXTURE, {"passes", "--exact", "--color", "always"}, unknown);
  EXPECT_NE(mintty.out.find("test passes ... \x1b[32mok\x1b[0m\n"), std::string::npos) << mintty.out;

  // Auto colours only a terminal, and these pipes are none.
  const Ran automatic = run(HARNESS_FIXTURE, {"passes"}, xterm);
  EXPECT_EQ(automatic.out.find('\x1b'), std::string::npos);
}

}  // namespace
