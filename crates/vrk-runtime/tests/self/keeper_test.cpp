// The runner keeper in process, with real runner trees: the frames of its
// channel, what a runner leaves behind ended and named, a signal reaching
// processes that left the runner's group, and every tree ended when the
// suite lets go of the keeper.
#include "vrk/runtime/keeper.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "keeper_wire.h"
#include "vrk/base/file.h"
#include "vrk/runtime/supervisor.h"
#include "vrk/testing/processes.h"
#include "vrk/testing/scratch_folder.h"
#include "vrk/testing/text.h"

namespace vrk::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The samples cover the awkward values: an empty variable, spaces and parentheses inside strings,
// an errno, and an Ended whose fields are all defaults.
TEST(KeeperWire, FramesComeBackAsSentAndNotBeforeTheyAreWhole) {
  const std::vector<keeper::Message> messages = {
      keeper::Request{{"/bin/runner", "-x"}, {"A=1", "EMPTY=", "B=two words"}},
      keeper::Signal{SIGTERM},
      keeper::Failed{ENOENT},
      keeper::Ended{4242, 0x8b, 1'500'000, 20'000, {{101, "sleep"}, {102, "a (b) c"}}},
      keeper::Ended{},
  };
  for (const keeper::Message& message : messages) {
    const std::string frame = keeper::encode(message);
    // Every strict prefix, the empty one included, has to decode to a Decoded without a message
    // rather than to an error string. That lets a reader keep the bytes it has and try again when
    // more arrive.
    for (std::size_t cut = 0; cut < frame.size(); ++cut) {
      const auto partial = keeper::decode(std::string_view(frame).substr(0, cut));
      ASSERT_TRUE(std::holds_alternative<keeper::Decoded>(partial));
      EXPECT_FALSE(std::get<keeper::Decoded>(partial).message) << "cut at " << cut;
    }
    // The extra bytes stand for the start of a following frame: used must count this frame alone,
    // so that the next decode can begin right after it.
    const auto whole = keeper::decode(frame + "next");
    ASSERT_TRUE(std::holds_alternative<keeper::Decoded>(whole));
    const keeper::Decoded& decoded = std::get<keeper::Decoded>(whole);
    EXPECT_EQ(decoded.used, frame.size());
    ASSERT_TRUE(decoded.message);
    EXPECT_EQ(decoded.message->index(), message.index());
    // The index only shows that the kind of message survived. Encoding the decoded message again
    // and comparing bytes checks the contents too, without an equality operator on the message
    // types.
    EXPECT_EQ(keeper::encode(*decoded.message), frame);
  }
}

TEST(KeeperWire, RefusesWhatIsNoFrame) {
  // Puts a four-byte size in host byte order ahead of the body. The size counts the body only, so
  // "F12" gets size 3 and the frame is seven bytes long. These frames are whole, which makes a
  // short body an error and not a reason to wait.
  const auto frame_of = [](const std::string& body) {
    const auto size = static_cast<std::uint32_t>(body.size());
    return std::string(reinterpret_cast<const char*>(&size), sizeof size) + body;
  };
  // A valid frame to spoil: substr(4) drops its size, and frame_of then writes one that also
  // counts the added byte, so the surplus lies inside the frame.
  const std::string failed = keeper::encode(keeper::Failed{7});
  const struct {
    std::string bytes;
    std::string reason;
  } cases[] = {
      {frame_of(""), "empty frame"},
      {frame_of("Z"), "unknown message type 90"},
      {frame_of("F12"), "truncated failed message"},
      {frame_of(failed.substr(4) + "x"), "trailing bytes after a failed message"},
      {frame_of(std::string("L\xff\xff\xff\x7f", 5)), "truncated request"},
      {frame_of(std::string("L\0\0\0\0\0\0\0\0", 9)), "truncated request"},
      {frame_of(keeper::encode(keeper::Ended{9, 1, 2, 3, {{4, "x"}}}).substr(4, 30)), "truncated ended message"},
      {std::string("\xff\xff\xff\xff", 4), "frame of 4294967295 bytes"},
  };
  for (const auto& c : cases) {
    const auto decoded = keeper::decode(c.bytes);
    // The string alternative means the bytes can never become a message. The last case has only a
    // size and no body, yet is refused at once instead of waiting for about 4 GiB.
    ASSERT_TRUE(std::holds_alternative<std::string>(decoded)) << c.reason;
    EXPECT_EQ(std::get<std::string>(decoded), c.reason);
  }
}

base::Command script(const std::string& text) { return base::Command{.path = "/bin/sh", .args = {"-c", text}}; }

// The pids a script wrote to `file`, one a line, once it holds `count`.
std::vector<pid_t> pids_in(const std::string& file, std::size_t count) {
  // A thousand tries with 10 ms between them give the script at least ten seconds before the
  // throw.
  for (int i = 0; i < 1000; ++i) {
    const Result<std::string, int> text = base::read_file(file);
    // Text without a final newline counts as no lines, since a pid may be half written: "12" could
    // still become "1234".
    const std::vector<std::string> lines =
        text && text->ends_with('\n') ? vrk::testing::lines_of(*text) : std::vector<std::string>{};
    if (lines.size() >= count) {
      std::vector<pid_t> pids;
      pids.reserve(lines.size());
      for (const std::string& line : lines) pids.push_back(std::stoi(line));
      return pids;
    }
    std::this_thread::sleep_for(10ms);
  }
  throw std::runtime_error(file + " never held " + std::to_string(count) + " pids");
}

TEST(Keeper, EndsWhatARunnerLeftBehindBeforeTellingItsEnd) {
  vrk::testing::ScratchFolder dir;
  const std::string pids = dir / "pids";
  // The grace is short enough to sit through, yet long enough to measure in the check on took
  // below.
  Keeper keeper(own_keeper_path(), 300ms);
  // A sleeper in the runner's group, one that left it for a session of its
  // own (a daemon), and one that ignores SIGTERM.
  Result<KeptRunner, StartFailure> runner =
      keeper.start(script("sleep 30 & echo $! >> " + pids + "; setsid sleep 31 & echo $! >> " + pids +
                          "; (trap '' TERM; exec sleep 32) & echo $! >> " + pids + "; exit 3"));
  ASSERT_TRUE(runner.ok());
  const auto start = Clock::now();
  const Result<TreeEnd, int> end = runner->wait();
  const auto took = Clock::now() - start;
  ASSERT_TRUE(end.ok()) << end.error();
  // The status is in the form waitpid gives, so the exit code 3 has to be taken out with the
  // macros.
  EXPECT_TRUE(WIFEXITED(end->status) && WEXITSTATUS(end->status) == 3) << end->status;
  std::vector<pid_t> named;
  for (const Leftover& leftover : end->leftovers) {
    // The daemon may be seen last between its setsid and its exec.
    EXPECT_TRUE(leftover.name == "sleep" || leftover.name == "setsid") << leftover.name;
    named.push_back(leftover.pid);
  }
  // Leftovers may be named in another order than the script wrote them, so both lists are sorted
  // before comparing. The pids can match because exec keeps the pid that $! recorded for the
  // subshell.
  std::sort(named.begin(), named.end());
  std::vector<pid_t> written = pids_in(pids, 3);
  std::sort(written.begin(), written.end());
  EXPECT_EQ(named, written);
  for (const pid_t pid : written) EXPECT_TRUE(vrk::testing::has_ended(pid)) << pid;
  EXPECT_GE(took, 300ms) << "the one ignoring SIGTERM gets SIGKILL only after the grace";
  EXPECT_GT(end->cpu, 0ns);

  // A runner that leaves nothing has nothing named.
  Result<KeptRunner, StartFailure> clean = keeper.start(script("exit 0"));
  ASSERT_TRUE(clean.ok());
  EXPECT_TRUE(clean->wait()->leftovers.empty());
}

TEST(Keeper, SignalReachesEveryProcessOfTheTreeWhileTheRunnerLives) {
  vrk::testing::ScratchFolder dir;
  const std::string pids = dir / "pids";
  Keeper keeper(own_keeper_path(), 20s);
  // The runner ignores SIGTERM; its daemon, in a session of its own, does
  // not (it started before the runner's trap), and ends while the runner
  // goes on.
  Result<KeptRunner, StartFailure> runner =
      keeper.start(script("setsid sleep 30 & echo $! >> " + pids + "; trap '' TERM; while :; do sleep 0.05; done"));
  ASSERT_TRUE(runner.ok());
  const pid_t daemon = pids_in(pids, 1).front();
  EXPECT_EQ(runner->signal(SIGTERM), 0);
  // Ten seconds is well below the daemon's own 30 s sleep and the 20 s grace, so an end within it
  // comes from the signal.
  EXPECT_TRUE(vrk::testing::ends_within(daemon, 10s));
  EXPECT_FALSE(runner->ended_within(100ms));
  // SIGKILL cannot be ignored, so it ends the shell loop that the trap protects from SIGTERM.
  EXPECT_EQ(runner->signal(SIGKILL), 0);
  const Result<TreeEnd, int> end = runner->wait();
  ASSERT_TRUE(end.ok());
  EXPECT_TRUE(WIFSIGNALED(end->status) && WTERMSIG(end->status) == SIGKILL) << end->status;
  EXPECT_EQ(runner->signal(SIGTERM), EPIPE) << "nothing once it has ended";
}

TEST(Keeper, EveryTreeEndsWhenTheSuiteLetsGoOfTheKeeper) {
  vrk::testing::ScratchFolder dir;
  const std::string pids = dir / "pids";
  // Declared outside the block so that the handles outlive the keeper and can still be asked for
  // their end afterwards.
  std::vector<KeptRunner> runners;
  {
    Keeper keeper(own_keeper_path(), 20s);
    for (int i = 0; i < 3; ++i) {
      // An ignored signal stays ignored in children and across exec, so both sleeps of each tree
      // withstand SIGTERM. The final exec keeps the shell's pid, the one written by echo $$.
      Result<KeptRunner, StartFailure> runner = keeper.start(
          script("trap '' TERM; echo $$ >> " + pids + "; setsid sleep 30 & echo $! >> " + pids + "; exec sleep 30"));
      ASSERT_TRUE(runner.ok());
      runners.push_back(std::move(*runner));
    }
    // Two pids from each of three runners make six. Waiting for them all means every tree is up
    // before the keeper is closed.
    const std::vector<pid_t> all = pids_in(pids, 6);
    const auto start = Clock::now();
    keeper.close();
    EXPECT_LT(Clock::now() - start, 5s) << "killed at once, grace or not";
    // Checked without any waiting: close returns only after the trees have ended.
    for (const pid_t pid : all) EXPECT_TRUE(vrk::testing::has_ended(pid)) << pid;
  }
  // No end was told for these runners, so wait gives ECHILD instead of a TreeEnd.
  for (KeptRunner& runner : runners) EXPECT_EQ(runner.wait().error(), ECHILD);
}

TEST(Keeper, AProgramThatCannotStartSaysWhy) {
  Keeper keeper(own_keeper_path(), 1s);
  Result<KeptRunner, StartFailure> runner = keeper.start(base::Command{.path = "/nonexistent-vrk-folder/runner"});
  // Starting succeeds even though the program does not exist; the reason arrives later, as the
  // error of wait.
  ASSERT_TRUE(runner.ok());
  EXPECT_TRUE(runner->ended_within(5s));
  EXPECT_EQ(runner->wait().error(), ENOENT);
  // Here the keeper's own program is missing, so start itself fails, and the keeper flag tells
  // this apart from a runner that could not start.
  Keeper missing("/nonexistent-vrk-folder/vrk-keeper", 1s);
  const Result<KeptRunner, StartFailure> failed = missing.start(script("exit 0"));
  EXPECT_EQ(failed.error().code, ENOENT);
  EXPECT_TRUE(failed.error().keeper);
}

}  // namespace
}  // namespace vrk::e2e
