// Child processes started through the helper: exit statuses and signals come
// back raw, the environment is the one given, output goes where it is sent,
// and a signal the parent ignores is the child's default again.
#include "vrk/base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "vrk/base/file.h"

namespace vrk::base {
namespace {

Command shell(const std::string& script) { return Command{"/bin/sh", {"-c", script}, std::nullopt, -1, -1}; }

// Runs `command` with its standard output in a temporary file.
std::pair<int, std::string> run_capturing(Command command) {
  std::FILE* out = std::tmpfile();
  if (out == nullptr) throw std::runtime_error("tmpfile failed");
  command.stdout_fd = fileno(out);
  const auto status = run(command);
  std::string text;
  std::rewind(out);
  char buffer[256];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, out)) text.append(buffer, n);
  std::fclose(out);
  if (!status) throw std::runtime_error("run failed: " + std::to_string(status.error()));
  return {*status, text};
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

TEST(Process, GivesTheChildTheEnvironmentAndOutputAsked) {
  Command command = shell("printf '%s|%s|%s' \"$VRK_PROBE\" \"${HOME-unset}\" \"$0\"");
  command.environment = Environment::of({{"VRK_PROBE", "given value"}});
  const auto [status, out] = run_capturing(command);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "given value|unset|/bin/sh");

  // Without an environment of its own the child inherits the caller's.
  ASSERT_EQ(setenv("VRK_BASE_PROCESS_PROBE", "inherited", 1), 0);
  const auto inherited = run_capturing(shell("printf '%s' \"$VRK_BASE_PROCESS_PROBE\""));
  unsetenv("VRK_BASE_PROCESS_PROBE");
  EXPECT_EQ(inherited.second, "inherited");
}

TEST(Process, ChildGetsDefaultDispositionsBackAndStartFailuresAreErrno) {
  // The harness ignores SIGPIPE; a child must not inherit that.
  void (*const old_handler)(int) = signal(SIGUSR1, SIG_IGN);
  const auto status = run(shell("kill -USR1 $$; exit 0"));
  signal(SIGUSR1, old_handler);
  ASSERT_TRUE(status.ok());
  ASSERT_TRUE(WIFSIGNALED(*status)) << *status;
  EXPECT_EQ(WTERMSIG(*status), SIGUSR1);

  const auto missing = spawn(Command{"/nonexistent-vrk-folder/program", {}, std::nullopt, -1, -1});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), ENOENT);
  const auto not_a_child = wait_status(getpid());
  ASSERT_FALSE(not_a_child.ok());
  EXPECT_EQ(not_a_child.error(), ECHILD);
}

}  // namespace
}  // namespace vrk::base
