// Child processes started through the helper: exit statuses and signals come
// back raw, the environment is the one given with the variables set on top in
// order, output goes where it is sent or into pipes read while the child
// runs, a signal the parent ignores is the child's default again, and a child
// is never left behind.
#include "vrk/base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "vrk/base/file.h"

namespace vrk::base {
namespace {

using namespace std::chrono_literals;

Command shell(const std::string& script) { return Command{.path = "/bin/sh", .args = {"-c", script}}; }

struct Output {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `command` through watch(), with each output stream it leaves to the
// caller piped.
Output run_piped(Command command) {
  if (command.stdout_to.kind == Stream::Kind::Inherit) command.stdout_to = Stream::pipe();
  if (command.stderr_to.kind == Stream::Kind::Inherit) command.stderr_to = Stream::pipe();
  auto child = spawn(command);
  if (!child) throw std::runtime_error("spawn failed: " + std::to_string(child.error()));
  Output output;
  const int error = watch(*child, Watch{.out = [&](std::string_view bytes) { output.out.append(bytes); },
                                        .err = [&](std::string_view bytes) { output.err.append(bytes); }});
  if (error != 0) throw std::runtime_error("watch failed: " + std::to_string(error));
  const auto status = child->wait();
  if (!status) throw std::runtime_error("wait failed: " + std::to_string(status.error()));
  output.status = *status;
  return output;
}

TEST(Process, ReturnsTheRawStatusOfExitsAndSignals) {
  const auto exited = run(shell("exit 3"));
  ASSERT_TRUE(exited.ok());
  EXPECT_TRUE(WIFEXITED(*exited));
  EXPECT_EQ(WEXITSTATUS(*exited), 3);
  const auto killed = run(shell("kill -9 $$"));
  ASSERT_TRUE(killed.ok());
  ASSERT_TRUE(WIFSIGNALED(*killed));
  EXPECT_EQ(WTERMSIG(*killed), SIGKILL);
}

TEST(Process, GivesTheChildTheEnvironmentAsked) {
  Command given = shell("printf '%s|%s|%s' \"$VRK_PROBE\" \"${HOME-unset}\" \"$0\"");
  given.environment = Environment::of({{"VRK_PROBE", "given value"}});
  EXPECT_EQ(run_piped(given).out, "given value|unset|/bin/sh");

  // Without an environment of its own the child inherits the caller's as it
  // is at the start, and what is set on top replaces it for the child only.
  ASSERT_EQ(setenv("VRK_BASE_PROCESS_PROBE", "inherited", 1), 0);
  ASSERT_EQ(setenv("VRK_BASE_PROCESS_REPLACED", "old", 1), 0);
  Command inherited =
      shell("printf '%s|%s|%s' \"$VRK_BASE_PROCESS_PROBE\" \"$VRK_BASE_PROCESS_REPLACED\" \"$VRK_NEW\"");
  inherited.set = {{"VRK_BASE_PROCESS_REPLACED", "new = value"}, {"VRK_NEW", ""}};
  EXPECT_EQ(run_piped(inherited).out, "inherited|new = value|");
  EXPECT_STREQ(std::getenv("VRK_BASE_PROCESS_REPLACED"), "old");
  unsetenv("VRK_BASE_PROCESS_PROBE");
  unsetenv("VRK_BASE_PROCESS_REPLACED");
}

TEST(Process, EnvironmentBlockKeepsTheOrderOfWhatIsSet) {
  Command command;
  command.environment = Environment::of({{"A", "1"}, {"B", "2"}, {"C", "3"}});
  command.set = {{"Z", "last"}, {"B", "replaced"}, {"Y", "y"}, {"Z", "later wins"}};
  EXPECT_EQ(environment_block(command), (std::vector<std::string>{"A=1", "C=3", "B=replaced", "Y=y", "Z=later wins"}));
  // A name that only starts like another is a different variable.
  command.environment = Environment::of({{"AB", "kept"}});
  command.set = {{"A", "x"}};
  EXPECT_EQ(environment_block(command), (std::vector<std::string>{"AB=kept", "A=x"}));
}

TEST(Process, ChildGetsDefaultDispositionsBackAndStartFailuresAreErrno) {
  // The harness ignores SIGPIPE; a child must not inherit that.
  void (*const old_handler)(int) = signal(SIGUSR1, SIG_IGN);
  const auto status = run(shell("kill -USR1 $$; exit 0"));
  signal(SIGUSR1, old_handler);
  ASSERT_TRUE(status.ok());
  ASSERT_TRUE(WIFSIGNALED(*status)) << *status;
  EXPECT_EQ(WTERMSIG(*status), SIGUSR1);

  const auto missing = spawn(Command{.path = "/nonexistent-vrk-folder/program"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), ENOENT);
  const auto not_a_child = wait_status(getpid());
  ASSERT_FALSE(not_a_child.ok());
  EXPECT_EQ(not_a_child.error(), ECHILD);
}

TEST(Process, SendsOutputWhereItIsAsked) {
  // Both streams apart, and more than a pipe holds: the watch reads while
  // the child writes, so the child never blocks.
  const Output piped = run_piped(shell("head -c 1000000 /dev/zero; printf 'to err' >&2; exit 4"));
  EXPECT_EQ(WEXITSTATUS(piped.status), 4);
  EXPECT_EQ(piped.out, std::string(1000000, '\0'));
  EXPECT_EQ(piped.err, "to err");

  // A descriptor of the caller's, and a closed stream.
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  Command to_file = shell("printf 'in the file'");
  to_file.stdout_to = Stream::to(fileno(file));
  ASSERT_TRUE(run(to_file).ok());
  std::rewind(file);
  char buffer[64] = {};
  EXPECT_EQ(std::string(buffer, std::fread(buffer, 1, sizeof buffer, file)), "in the file");
  std::fclose(file);
  Command closed = shell("if printf x 2>/dev/null; then echo open >&2; else echo closed >&2; fi");
  closed.stdout_to = Stream::closed();
  EXPECT_EQ(run_piped(closed).err, "closed\n");
}

TEST(Process, WatchEndsWithTheChildEvenWhenItsPipesStayOpen) {
  // The grandchild keeps the pipes open for a minute; what the child wrote
  // before it ended still arrives.
  const auto start = Clock::now();
  const Output output = run_piped(shell("sleep 60 & printf 'before the end'"));
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_EQ(output.out, "before the end");
}

TEST(Process, WakesWhenDueAndSignalsOnlyItsOwnChild) {
  auto child = spawn(shell("exec sleep 60"));
  ASSERT_TRUE(child.ok());
  EXPECT_FALSE(child->ended_within(50ms));
  // The first wake sends SIGTERM and asks for no more.
  std::optional<Clock::time_point> due = Clock::now() + 100ms;
  int wakes = 0;
  const int error = watch(*child, Watch{.due = [&] { return due; },
                                        .wake =
                                            [&] {
                                              ++wakes;
                                              EXPECT_EQ(child->signal(SIGTERM), 0);
                                              due.reset();
                                            }});
  EXPECT_EQ(error, 0);
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(child->ended_within(0ns));
  const auto status = child->wait();
  ASSERT_TRUE(status.ok());
  ASSERT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGTERM);
  // Reaped: a second wait gives the same status, and no signal goes out.
  EXPECT_EQ(child->wait().value(), *status);
  EXPECT_EQ(child->signal(SIGKILL), ESRCH);
}

TEST(Process, ChildNobodyReapedIsKilledAndReapedWhenDropped) {
  pid_t pid = 0;
  {
    auto child = spawn(shell("exec sleep 60"));
    ASSERT_TRUE(child.ok());
    pid = child->pid();
    Child moved = std::move(*child);
    EXPECT_EQ(moved.pid(), pid);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The vfork path (a death signal asked for) sets the child up as posix_spawn
// does: streams, environment, signals, start failures.
TEST(Process, ChildThatDiesWithItsParentStartsLikeAnyOther) {
  Command command = shell("printf '%s' \"$VRK_SET\"; printf 'err' >&2; kill -USR1 $$");
  command.set = {{"VRK_SET", "on top"}};
  command.die_with_parent = true;
  void (*const old_handler)(int) = signal(SIGUSR1, SIG_IGN);
  const Output output = run_piped(command);
  signal(SIGUSR1, old_handler);
  EXPECT_EQ(output.out, "on top");
  EXPECT_EQ(output.err, "err");
  ASSERT_TRUE(WIFSIGNALED(output.status)) << output.status;
  EXPECT_EQ(WTERMSIG(output.status), SIGUSR1);

  Command missing{.path = "/nonexistent-vrk-folder/program"};
  missing.die_with_parent = true;
  const auto failed = spawn(missing);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), ENOENT);

  Command closed = shell("if printf x 2>/dev/null; then echo open >&2; else echo closed >&2; fi");
  closed.die_with_parent = true;
  closed.stdout_to = Stream::closed();
  EXPECT_EQ(run_piped(closed).err, "closed\n");
}

TEST(Process, ChildDiesWhenTheThreadThatStartedItEnds) {
  Child orphan;
  std::thread starter([&] {
    Command command = shell("exec sleep 60");
    command.die_with_parent = true;
    auto child = spawn(command);
    ASSERT_TRUE(child.ok());
    orphan = std::move(*child);
  });
  starter.join();
  ASSERT_NE(orphan.pid(), 0);
  EXPECT_TRUE(orphan.ended_within(10s));
  const auto status = orphan.wait();
  ASSERT_TRUE(status.ok());
  ASSERT_TRUE(WIFSIGNALED(*status)) << *status;
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);
}

TEST(Process, KeepsOnlyTheDescriptorsAskedFor) {
  std::array<int, 2> kept{};
  std::array<int, 2> other{};
  ASSERT_EQ(pipe2(kept.data(), O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(other.data(), O_CLOEXEC), 0);
  const UniqueFd kept_read(kept[0]);
  const UniqueFd kept_write(kept[1]);
  const UniqueFd other_read(other[0]);
  const UniqueFd other_write(other[1]);
  const std::string script = "for fd in " + std::to_string(kept[1]) + " " + std::to_string(other[1]) +
                             "; do if [ -e /proc/self/fd/$fd ]; then printf 'open '; else printf 'shut '; fi; done";
  Command command = shell(script);
  command.keep_fds = {kept[1]};
  EXPECT_EQ(run_piped(command).out, "open shut ");
  // The caller's own descriptor is close-on-exec still.
  EXPECT_EQ(fcntl(kept[1], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

// What the runner keeper asks for: a group of its own, input from a
// descriptor, the environment as given, and no descriptor but the standard
// streams and the kept ones, whatever their close-on-exec.
TEST(Process, ChildLeadsItsGroupAndGetsOnlyTheDescriptorsAndEnvironmentGiven) {
  std::array<int, 2> input{};
  std::array<int, 2> kept{};
  std::array<int, 2> other{};
  ASSERT_EQ(pipe2(input.data(), O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(kept.data(), O_CLOEXEC), 0);
  ASSERT_EQ(pipe(other.data()), 0);  // inheritable: closed all the same
  const UniqueFd input_read(input[0]);
  UniqueFd input_write(input[1]);
  const UniqueFd kept_read(kept[0]);
  const UniqueFd kept_write(kept[1]);
  const UniqueFd other_read(other[0]);
  const UniqueFd other_write(other[1]);
  ASSERT_EQ(write_all(input_write.get(), "hello\n"), 0);
  input_write.reset();
  const std::string script =
      "read line; printf '%s|' \"$line\"; set -- $(cat /proc/$$/stat);"
      " [ \"$5\" = \"$$\" ] && printf 'leader|';"
      " for fd in " +
      std::to_string(kept[1]) + " " + std::to_string(other[1]) +
      "; do if [ -e /proc/$$/fd/$fd ]; then printf 'open '; else printf 'shut '; fi; done;"
      " printf '|%s|%s' \"$VRK_ONLY\" \"${HOME-unset}\"";
  Command command = shell(script);
  command.stdin_from = Stream::to(input_read.get());
  command.entries = std::vector<std::string>{"VRK_ONLY=given", "PATH=/usr/bin:/bin"};
  command.new_process_group = true;
  command.close_other_fds = true;
  command.keep_fds = {kept[1]};
  const Output output = run_piped(command);
  EXPECT_EQ(output.out, "hello|leader|open shut |given|unset") << output.err;
  EXPECT_EQ(output.status, 0);

  Command piped_input = shell("true");
  piped_input.stdin_from = Stream::pipe();
  EXPECT_EQ(spawn(piped_input).error(), EINVAL);
}

TEST(PollTimeout, RoundsUpAndNeverWaitsPastTheDeadline) {
  EXPECT_EQ(poll_timeout(std::nullopt), -1);
  EXPECT_EQ(poll_timeout(Clock::now() - 1s), 0);
  const int ms = poll_timeout(Clock::now() + 1500us);
  EXPECT_GE(ms, 1);
  EXPECT_LE(ms, 2);
  EXPECT_GT(poll_timeout(Clock::now() + std::chrono::hours(24 * 365 * 100)), 0);
}

}  // namespace
}  // namespace vrk::base
