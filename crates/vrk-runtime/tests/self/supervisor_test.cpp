// The runner supervisor in process, with real child processes: what it
// watches while a runner runs (both streams, its end, its time limit), and
// how a stop ends every runner alive and refuses new ones. Each test has a
// supervisor of its own, so a stopped one does not outlive its test.
#include "vrk/runtime/supervisor.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vrk/base/environment.h"
#include "vrk/base/file.h"
#include "vrk/base/process.h"
#include "vrk/runtime/launch.h"
#include "vrk/testing/scratch_folder.h"
#include "vrk/testing/text.h"

namespace vrk::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

base::Command script(const std::string& text) {
  return base::Command{
      .path = "/bin/sh", .args = {"-c", text}, .stdout_to = base::Stream::pipe(), .stderr_to = base::Stream::pipe()};
}

// A script started, watched and reaped as a launch does it.
struct Watching {
  std::string out;
  std::string err;
  Watched watched;
  int status = 0;
  Clock::duration took{};
};

Watching watch_script(RunnerSupervisor& supervisor, const std::string& text) {
  const auto start = Clock::now();
  const Result<RunnerId, int> id = supervisor.start(script(text));
  if (!id) throw std::runtime_error("start failed: " + std::to_string(id.error()));
  Watching watching;
  watching.watched = supervisor.watch(
      *id, [&](std::string_view bytes) { watching.out.append(bytes); },
      [&](std::string_view bytes) { watching.err.append(bytes); });
  watching.took = Clock::now() - start;
  watching.status = supervisor.reap(*id).value();
  return watching;
}

// A script watched under a supervisor whose runners may live `timeout`
// seconds, with a short grace.
Watching watch_limited(const char* timeout, const std::string& text) {
  RunnerSupervisor supervisor(kRunnerDir, 300ms);
  EXPECT_EQ(supervisor.configure(base::Environment::of({{"VRK_RUNNER_TIMEOUT", timeout}})), std::nullopt);
  return watch_script(supervisor, text);
}

TEST(SupervisorWatch, ReadsBothStreamsToTheEnd) {
  RunnerSupervisor supervisor(kRunnerDir);
  const Watching w = watch_script(supervisor, "echo out; echo err >&2; printf 'last'");
  EXPECT_EQ(w.watched.error, 0);
  EXPECT_FALSE(w.watched.timed_out);
  EXPECT_EQ(w.status, 0);
  EXPECT_EQ(w.out, "out\nlast");
  EXPECT_EQ(w.err, "err\n");
  EXPECT_EQ(supervisor.alive(), 0u);
}

TEST(SupervisorWatch, ReturnsWhenTheRunnerEndsThoughItsChildHoldsThePipes) {
  // The script leaves a sleeper behind with the pipes; its own end ends the
  // watch, with what it wrote.
  RunnerSupervisor supervisor(kRunnerDir);
  const Watching w = watch_script(supervisor, "sleep 5 & echo done");
  EXPECT_EQ(w.out, "done\n");
  EXPECT_LT(w.took, 4s);
}

TEST(SupervisorWatch, TimeLimitSendsTermThenKillAfterTheGrace) {
  const Watching polite = watch_limited("0.2", "exec sleep 30");
  EXPECT_TRUE(polite.watched.timed_out);
  EXPECT_TRUE(WIFSIGNALED(polite.status) && WTERMSIG(polite.status) == SIGTERM) << polite.status;

  // SIGTERM ignored: SIGKILL follows the grace period later.
  const Watching stubborn = watch_limited("0.2", "trap '' TERM; exec sleep 30");
  EXPECT_TRUE(stubborn.watched.timed_out);
  EXPECT_TRUE(WIFSIGNALED(stubborn.status) && WTERMSIG(stubborn.status) == SIGKILL) << stubborn.status;
  EXPECT_GE(stubborn.took, 500ms);

  const Watching quick = watch_limited("10", "exit 3");
  EXPECT_FALSE(quick.watched.timed_out);
  EXPECT_EQ(WEXITSTATUS(quick.status), 3);
}

TEST(SupervisorSignal, ReachesTheRunnerOnlyWhileItIsNotReaped) {
  RunnerSupervisor supervisor(kRunnerDir);
  const Result<RunnerId, int> id = supervisor.start(base::Command{.path = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(supervisor.alive(), 1u);
  supervisor.signal(*id, SIGUSR1);
  const int status = supervisor.reap(*id).value();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1) << status;
  EXPECT_EQ(supervisor.alive(), 0u);
  // Forgotten once reaped: neither a signal nor a second reap reaches
  // whatever process has the pid now.
  supervisor.signal(*id, SIGKILL);
  EXPECT_EQ(supervisor.reap(*id).error(), ECHILD);
}

// Runners started on threads of their own, as tests on several cards start
// them, and watched there until they end. Each script says "ready" on its
// standard output once it is set up (its trap in place); this returns when
// every one has.
struct Launched {
  std::vector<std::future<int>> statuses;
};

Launched start_sleepers(RunnerSupervisor& supervisor, const std::vector<std::string>& scripts) {
  Launched launched;
  std::vector<std::future<void>> ready;
  for (const std::string& text : scripts) {
    auto said_ready = std::make_shared<std::promise<void>>();
    ready.push_back(said_ready->get_future());
    launched.statuses.push_back(std::async(std::launch::async, [&supervisor, text, said_ready] {
      const Result<RunnerId, int> id = supervisor.start(script(text));
      if (!id) return -id.error();
      std::string out;
      supervisor.watch(*id,
                       [&](std::string_view bytes) {
                         const bool before = out.find("ready") != std::string::npos;
                         out.append(bytes);
                         if (!before && out.find("ready") != std::string::npos) said_ready->set_value();
                       },
                       {});
      return supervisor.reap(*id).value();
    }));
  }
  for (std::future<void>& one : ready) {
    if (one.wait_for(30s) != std::future_status::ready) throw std::runtime_error("a script did not get ready");
  }
  return launched;
}

TEST(SupervisorInterrupt, ForwardsTheSignalToEveryRunnerAndKillsThoseThatOutliveTheGrace) {
  RunnerSupervisor supervisor(kRunnerDir, 500ms);
  Launched launched = start_sleepers(
      supervisor,
      {"echo ready; exec sleep 30", "trap '' TERM; echo ready; sleep 30; exit 0", "echo ready; exec sleep 30"});
  const auto start = Clock::now();
  supervisor.interrupt(SIGTERM);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(supervisor.alive(), 0u);
  std::vector<std::string> ends;
  for (std::future<int>& status : launched.statuses) {
    ASSERT_EQ(status.wait_for(5s), std::future_status::ready);
    ends.push_back(status_text(ExitStatus{status.get()}));
  }
  EXPECT_EQ(ends, (std::vector<std::string>{"signal: 15 (SIGTERM)", "signal: 9 (SIGKILL)", "signal: 15 (SIGTERM)"}));
  EXPECT_TRUE(supervisor.stopping());
}

TEST(SupervisorInterrupt, ReturnsAtOnceWhenEveryRunnerHonoursTheSignal) {
  RunnerSupervisor supervisor(kRunnerDir, 20s);
  Launched launched = start_sleepers(supervisor, {"echo ready; exec sleep 30"});
  const auto start = Clock::now();
  supervisor.interrupt(SIGINT);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(status_text(ExitStatus{launched.statuses[0].get()}), "signal: 2 (SIGINT)");
}

TEST(SupervisorStop, RefusedLaunchesWaitOnTheSupervisorUntilItCloses) {
  RunnerSupervisor supervisor(kRunnerDir);
  supervisor.interrupt(SIGTERM);
  auto refused = std::async(std::launch::async, [&] { return supervisor.start(base::Command{.path = "/bin/true"}); });
  EXPECT_EQ(refused.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(supervisor.alive(), 0u);
  supervisor.close();
  ASSERT_EQ(refused.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(refused.get().error(), ECANCELED);
}

TEST(SupervisorStop, KillsAndReapsEveryRunnerAtOnce) {
  Launched launched;
  {
    RunnerSupervisor supervisor(kRunnerDir, 20s);
    launched = start_sleepers(supervisor, {"trap '' TERM; echo ready; sleep 30", "echo ready; exec sleep 30"});
    const auto start = Clock::now();
    supervisor.stop();
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(supervisor.alive(), 0u);
    for (std::future<int>& status : launched.statuses) {
      EXPECT_EQ(status_text(ExitStatus{status.get()}), "signal: 9 (SIGKILL)");
    }
  }
}

TEST(SupervisorStop, TheDestructorEndsWhatIsLeft) {
  vrk::testing::ScratchFolder dir;
  const std::string pid_file = dir / "pid";
  {
    RunnerSupervisor supervisor(kRunnerDir);
    ASSERT_TRUE(
        supervisor.start(base::Command{.path = "/bin/sh", .args = {"-c", "echo $$ > " + pid_file + "; exec sleep 30"}})
            .ok());
    for (auto text = base::read_file(pid_file); !text || !text->ends_with('\n'); text = base::read_file(pid_file)) {
      std::this_thread::sleep_for(5ms);
    }
  }
  const pid_t pid = std::stoi(vrk::testing::file_text(pid_file));
  // Reaped: no longer a child of this process.
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace vrk::e2e
