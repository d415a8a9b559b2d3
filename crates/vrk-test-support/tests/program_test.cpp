// The program runner: environment changes, each place standard output can
// go, signals sent once the program is ready, the give-up limit, the end of
// the program ending the run, and the on_start callback.
#include "vrk/testing/program.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "vrk/testing/processes.h"
#include "vrk/testing/scratch_folder.h"
#include "vrk/testing/text.h"

namespace vrk::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Program shell(const std::string& script) { return Program{.path = "/bin/sh", .args = {"-c", script}}; }

TEST(RunProgram, ChangesTheEnvironmentItStartsFrom) {
  const std::string script = "printf '%s|%s|%s' \"${VRK_A-unset}\" \"${VRK_B-unset}\" \"${VRK_C-unset}\"";
  ASSERT_EQ(setenv("VRK_A", "from this process", 1), 0);
  ASSERT_EQ(setenv("VRK_B", "to be unset", 1), 0);
  Program inherited = shell(script);
  inherited.env = {{"VRK_B", std::nullopt}, {"VRK_C", ""}};
  EXPECT_EQ(run_program(inherited).out, "from this process|unset|");
  EXPECT_EQ(run_program(shell(script)).out, "from this process|to be unset|unset");
  unsetenv("VRK_A");
  unsetenv("VRK_B");

  Program given = shell(script);
  given.environment = base::Environment::of({{"VRK_A", "given"}, {"VRK_B", "given too"}});
  given.env = {{"VRK_B", "changed"}};
  EXPECT_EQ(run_program(given).out, "given|changed|unset");
}

TEST(RunProgram, SendsStandardOutputWhereAsked) {
  ScratchFolder folder;
  // Both streams apart, and more than a pipe holds.
  const Ran both = run_program(shell("head -c 1000000 /dev/zero; printf 'to err' >&2; exit 4"));
  EXPECT_EQ(both.exit_code(), 4);
  EXPECT_EQ(both.signal(), 0);
  EXPECT_EQ(both.out, std::string(1000000, '\0'));
  EXPECT_EQ(both.err, "to err");

  const std::string path = folder / "out";
  write_file(path, "left from before, longer than what follows");
  Program to_file = shell("printf 'in the file'");
  to_file.stdout_to = Stdout::file(path);
  EXPECT_EQ(run_program(to_file).out, "");
  EXPECT_EQ(file_text(path), "in the file");

  const struct {
    Stdout to;
    std::string err;
  } failing[] = {
      {Stdout::closed(), "Bad file descriptor"},
      {Stdout::unread_pipe(), "Broken pipe"},
      {Stdout::file("/dev/full"), "No space left on device"},
  };
  for (const auto& c : failing) {
    // SIGPIPE ignored, so that the writer gets EPIPE rather than the signal.
    Program program = shell("trap '' PIPE; head -c 1 /dev/zero || exit 9");
    program.stdout_to = c.to;
    const Ran ran = run_program(program);
    EXPECT_EQ(ran.exit_code(), 9) << c.err;
    EXPECT_NE(ran.err.find(c.err), std::string::npos) << ran.err;
  }

  Program unwritable = shell("exit 0");
  unwritable.stdout_to = Stdout::file(folder / "no-such-folder/out");
  EXPECT_THROW(run_program(unwritable), std::runtime_error);
  EXPECT_THROW(run_program({.path = folder / "no-such-program"}), std::runtime_error);
}

TEST(RunProgram, SignalsInTurnOnceTheMarkerIsSeenOftenEnough) {
  // The first signal is caught and said; only the second ends the program.
  // The marker is written in pieces, so that it spans reads.
  Program program = shell(
      "trap 'echo caught TERM >&2' TERM; printf 're' >&2; sleep 0.2; printf 'ady\\n' >&2; sleep 0.2;"
      "echo ready >&2; while :; do sleep 0.05; done");
  program.stop = Stop{.marker = "ready\n", .count = 2, .signals = {SIGTERM, SIGKILL}, .gap = 300ms};
  const auto start = Clock::now();
  const Ran ran = run_program(program);
  EXPECT_GE(Clock::now() - start, 600ms);
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_EQ(ran.signal(), SIGKILL);
  EXPECT_EQ(ran.exit_code(), -1);
  EXPECT_EQ(ran.err, "ready\nready\ncaught TERM\n");

  // Never ready: no signal, the program ends by itself.
  program = shell("echo not yet >&2; exit 3");
  program.stop = Stop{.marker = "ready\n", .signals = {SIGKILL}};
  EXPECT_EQ(run_program(program).exit_code(), 3);
}

TEST(RunProgram, GivesUpOnAProgramThatDoesNotEndAndKillsIt) {
  // A run returns only once its program has ended: killed, long before the
  // minute it would sleep.
  Program program = shell("exec sleep 60");
  program.give_up = 200ms;
  const auto start = Clock::now();
  EXPECT_THROW(run_program(program), std::runtime_error);
  EXPECT_LT(Clock::now() - start, 30s);
}

TEST(RunProgram, EndsWithTheProgramThoughAChildOfItHoldsThePipes) {
  const auto start = Clock::now();
  const Ran ran = run_program(shell("sleep 60 & printf 'before the end'; printf 'and on err' >&2"));
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_EQ(ran.out, "before the end");
  EXPECT_EQ(ran.err, "and on err");
}

TEST(RunProgram, OnStartSeesTheRunningProgramAndItsFailureIsTheRunsFailure) {
  pid_t seen = 0;
  std::string name;
  Program program = shell("exec sleep 0.3");
  program.on_start = [&](pid_t pid) {
    seen = pid;
    name = process_stat(pid).value_or(ProcessStat{}).name;
  };
  const Ran ran = run_program(program);
  EXPECT_EQ(seen, ran.pid);
  EXPECT_TRUE(name == "sh" || name == "sleep") << name;
  EXPECT_EQ(ran.exit_code(), 0);

  program.on_start = [](pid_t) { throw std::logic_error("on_start failed"); };
  EXPECT_THROW(run_program(program), std::logic_error);
}

}  // namespace
}  // namespace vrk::testing
