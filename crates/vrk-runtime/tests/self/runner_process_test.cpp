// The parts of a launch below the device lock: lines cut from a stream, the
// shell quoting of the reproduce line, and the watch over a running child
// (its output, its end, its deadline), with real child processes.
#include "runner_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vrk/base/process.h"

namespace vrk::e2e {
namespace {

using namespace std::chrono_literals;

// Each case gets its own splitter, so no unfinished line carries over from one case to the next.
TEST(LineSplitter, HandsOverWholeLinesAndTheLastPiece) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> handed;
  };
  // Cuts between chunks need not fall on line ends: "one\ntw" hands over "one\n" and keeps "tw",
  // which the next chunk "o" completes to "two". Lines that arrive whole in one chunk stay
  // together as one piece.
  const Case cases[] = {
      {{"one\n"}, {"one\n"}},
      {{"one\ntwo\n"}, {"one\ntwo\n"}},
      {{"on", "e\ntw", "o\n"}, {"one\n", "two\n"}},
      {{"one\ntw", "o"}, {"one\n", "two"}},
      {{"no newline at all"}, {"no newline at all"}},
      {{"", "\n", ""}, {"\n"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> handed;
    LineSplitter lines([&](std::string_view bytes) { handed.emplace_back(bytes); });
    for (const std::string& chunk : c.chunks) lines.feed(chunk);
    // Without this call a stream that ends without a newline would lose its last piece.
    lines.finish();
    EXPECT_EQ(handed, c.handed);
  }
}

// What a POSIX shell makes of `word`.
std::string through_shell(const std::string& word) {
  std::string out;
  // popen passes the string to sh, so the word is parsed once by a shell, as it would be when
  // someone pastes the reproduce line.
  std::FILE* pipe = popen(("printf '%s' " + word).c_str(), "r");
  char buffer[256];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // Waits for the shell as well as closing the stream, so no ended child is left behind by each
  // case.
  pclose(pipe);
  return out;
}

TEST(ShellQuote, EveryWordComesBackFromTheShellAsItWas) {
  const std::pair<std::string, std::string> cases[] = {
      {"1471,274", "1471,274"},
      {"0x60000", "0x60000"},
      {"/tmp/vrk-stack-gemm-profile-77.capnp", "/tmp/vrk-stack-gemm-profile-77.capnp"},
      {"", "''"},
      {"two words", "'two words'"},
      {"it's", "'it'\\''s'"},
      {"$HOME", "'$HOME'"},
      {"~/x", "'~/x'"},
      {"a;b|c&d", "'a;b|c&d'"},
      {"*", "'*'"},
      {"back\\slash \"quotes\" `cmd`", "'back\\slash \"quotes\" `cmd`'"},
      {"new\nline", "'new\nline'"},
  };
  for (const auto& [text, quoted] : cases) {
    // Compares the spelling first, then what the shell makes of it; the quoted form is printed if
    // the round trip fails.
    EXPECT_EQ(shell_quote(text), quoted);
    EXPECT_EQ(through_shell(shell_quote(text)), text) << quoted;
  }
}

TEST(ReproduceLine, NamesTheAddedVariablesAndTheRunner) {
  const EnvPair pairs[] = {{"VRK_HOST_TEST_TILES", "1471,274"}, {"VRK_PROFILE_OUTPUT", "/tmp/a b/p.capnp"}};
  // The space in the second value forces quotes around that value alone; the comma in the first
  // needs none.
  EXPECT_EQ(reproduce_line(pairs, "/work/target/debug/vrk-host-e2e"),
            "reproduce: VRK_HOST_TEST_TILES=1471,274 VRK_PROFILE_OUTPUT='/tmp/a b/p.capnp' "
            "/work/target/debug/vrk-host-e2e\n");
  EXPECT_EQ(reproduce_line({}, "/x y/vrk-host-e2e"), "reproduce: '/x y/vrk-host-e2e'\n");
}

// A shell script watched as a runner is: both streams piped, a deadline.
struct Watching {
  // One element for each call of the output callback, from both streams mixed, in the order the
  // watch handed them over.
  std::vector<std::string> output;
  Watched watched;
  // The raw wait status, to be read with WIFSIGNALED, WTERMSIG or WEXITSTATUS; it is not an exit
  // code.
  int status = 0;
  std::chrono::steady_clock::duration took{};
};

// Starts the script, watches it until watch_runner returns, then reaps it. Without a limit the
// watch has no deadline. Failed set-up throws, since a fatal gtest assertion cannot be used in a
// function that returns a value.
Watching watch_script(const std::string& script, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  auto out = open_output_pipe();
  auto err = open_output_pipe();
  if (!out || !err) throw std::runtime_error("pipe2 failed");
  const auto start = std::chrono::steady_clock::now();
  const auto pid = base::spawn({"/bin/sh", {"-c", script}, std::nullopt, out->write.get(), err->write.get()});
  if (!pid) throw std::runtime_error("spawn failed");
  // The child has its own copies of the write ends. If these stayed open here, the pipes would
  // never reach their end, even after the script had gone.
  out->write.reset();
  err->write.reset();
  // The child has not been reaped yet, so its pid still names it even if the script has already
  // ended.
  auto pidfd = open_pidfd(*pid);
  if (!pidfd) throw std::runtime_error("pidfd_open failed");
  Watching watching;
  // The watch gets bare descriptors; out, err and pidfd own them and must outlive watch_runner.
  // The signal callback may use the pid because the child is reaped only after the watch.
  Watch watch{.pidfd = pidfd->get(),
              .stdout_fd = out->read.get(),
              .stderr_fd = err->read.get(),
              .output = [&](std::string_view bytes) { watching.output.emplace_back(bytes); },
              .deadline = std::nullopt,
              .kill_after = 300ms,
              .signal = [&](int signo) { kill(*pid, signo); }};
  // Counted from before the spawn, so the time to start the shell is part of the limit.
  if (limit) watch.deadline = start + *limit;
  watching.watched = watch_runner(watch);
  watching.took = std::chrono::steady_clock::now() - start;
  // Reaps the child last: until then its pid cannot be given to another process.
  watching.status = *base::wait_status(*pid);
  return watching;
}

TEST(Watch, ReadsBothStreamsToTheEnd) {
  const Watching w = watch_script("echo out; echo err >&2; printf 'last'");
  EXPECT_EQ(w.watched.error, 0);
  EXPECT_FALSE(w.watched.timed_out);
  EXPECT_EQ(w.status, 0);
  // The streams are separate pipes, so their relative order is not fixed. "last" has no newline,
  // so it is held back until the end and stays a piece apart from "out\n".
  std::vector<std::string> sorted = w.output;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"err\n", "last", "out\n"}));
}

TEST(Watch, ReturnsWhenTheRunnerEndsThoughItsChildHoldsThePipes) {
  // The script leaves a sleeper behind with the pipes; its own end ends the
  // watch, with what it wrote.
  const Watching w = watch_script("sleep 5 & echo done");
  EXPECT_EQ(w.output, (std::vector<std::string>{"done\n"}));
  // The sleeper keeps the write ends open for 5 s, so a watch that waited for the end of the pipes
  // would take longer than this.
  EXPECT_LT(w.took, 4s);
}

TEST(Watch, DeadlineSendsTermThenKill) {
  // With exec the sleep takes the place of the shell, so the signal reaches it directly and the
  // status shows how it died.
  const Watching polite = watch_script("exec sleep 30", 200ms);
  EXPECT_TRUE(polite.watched.timed_out);
  EXPECT_TRUE(WIFSIGNALED(polite.status) && WTERMSIG(polite.status) == SIGTERM) << polite.status;

  // SIGTERM ignored: SIGKILL follows kill_after later.
  const Watching stubborn = watch_script("trap '' TERM; exec sleep 30", 200ms);
  EXPECT_TRUE(stubborn.watched.timed_out);
  EXPECT_TRUE(WIFSIGNALED(stubborn.status) && WTERMSIG(stubborn.status) == SIGKILL) << stubborn.status;
  // 200 ms until the deadline plus 300 ms of kill_after. An ignored SIGTERM stays ignored across
  // exec, so the sleep lives on until SIGKILL.
  EXPECT_GE(stubborn.took, 500ms);

  // Ends long before its deadline, so no signal is sent and the script's own exit code comes
  // through.
  const Watching quick = watch_script("exit 3", 10s);
  EXPECT_FALSE(quick.watched.timed_out);
  EXPECT_EQ(WEXITSTATUS(quick.status), 3);
}

}  // namespace
}  // namespace vrk::e2e
