// Several cards on one host, in process: the device lock as a pool of cards
// (the first free one, never one held by another test or another process),
// and what a launch on a card adds (VRK_CARD for the runner, the card in
// every failure message). The probe stands in for the runners.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vrk/base/environment.h"
#include "vrk/base/fd.h"
#include "vrk/harness.h"
#include "vrk/runtime/launch.h"
#include "vrk/runtime/supervisor.h"
#include "vrk/testing/scratch_folder.h"
#include "vrk/testing/text.h"

namespace vrk::e2e {
namespace {

using namespace std::chrono_literals;

// A supervisor configured with `variables`.
void configure(RunnerSupervisor& supervisor, const std::map<std::string, std::string>& variables) {
  const std::optional<std::string> unusable = supervisor.configure(base::Environment::of(variables));
  ASSERT_EQ(unusable, std::nullopt);
}

// The message a failing call of `body` ends the test with.
template <class Body>
std::string failure_of(Body body) {
  try {
    body();
  } catch (const harness::TestFailure& failure) {
    return failure.message();
  }
  return "(no failure)";
}

TEST(CardPool, GivesTheFirstFreeCardAndWaitsWhileEveryCardIsHeld) {
  RunnerSupervisor supervisor(kRunnerDir);
  configure(supervisor, {{"VRK_CARDS", "b,a"}});
  // Card b is held on a thread of its own, so that it can be given back
  // while a stays held.
  std::promise<void> b_taken;
  std::promise<void> give_b_back;
  auto holder = std::async(std::launch::async, [&] {
    const DeviceGuard first = supervisor.device();
    EXPECT_EQ(first.card(), "b");
    b_taken.set_value();
    give_b_back.get_future().wait();
  });
  b_taken.get_future().wait();
  const DeviceGuard second = supervisor.device();
  EXPECT_EQ(second.card(), "a");
  std::optional<std::string> third_card;
  auto third = std::async(std::launch::async, [&] {
    const DeviceGuard guard = supervisor.device();
    third_card = guard.card();
  });
  EXPECT_EQ(third.wait_for(200ms), std::future_status::timeout);
  give_b_back.set_value();
  holder.get();
  ASSERT_EQ(third.wait_for(10s), std::future_status::ready);
  third.get();
  EXPECT_EQ(third_card, "b");
}

TEST(CardPool, WithoutCardsTheOneCardHasNoId) {
  RunnerSupervisor supervisor(kRunnerDir);
  const DeviceGuard guard = supervisor.device();
  EXPECT_EQ(guard.card(), std::nullopt);
}

TEST(CardPool, SkipsCardsThatAnotherProcessHoldsAndTakesThemOnceFreed) {
  vrk::testing::ScratchFolder dir;
  RunnerSupervisor supervisor(kRunnerDir);
  configure(supervisor, {{"VRK_CARDS", "0,1"}, {"VRK_DEVICE_LOCK", dir / "card-{card}.lock"}});
  // An open file description of its own stands for another process: flock
  // conflicts between descriptions, not between processes.
  const std::string card0 = dir / "card-0.lock";
  base::UniqueFd elsewhere(open(card0.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(elsewhere.valid());
  ASSERT_EQ(flock(elsewhere.get(), LOCK_EX | LOCK_NB), 0);

  const DeviceGuard guard = supervisor.device();
  EXPECT_EQ(guard.card(), "1");
  std::optional<std::string> next_card;
  auto next = std::async(std::launch::async, [&] {
    const DeviceGuard second = supervisor.device();
    next_card = second.card();
  });
  EXPECT_EQ(next.wait_for(300ms), std::future_status::timeout) << "card 0 is another process's, card 1 this test's";
  elsewhere.reset();
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
  next.get();
  EXPECT_EQ(next_card, "0");
  // Each card's own lock file is held with it, and let go with its guard.
  const base::UniqueFd again(open(card0.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(flock(again.get(), LOCK_EX | LOCK_NB), 0);
}

TEST(CardPool, LockFilesThatCannotBeOpenedFailTheTest) {
  RunnerSupervisor supervisor(kRunnerDir);
  configure(supervisor, {{"VRK_CARDS", "0"}, {"VRK_DEVICE_LOCK", "/nonexistent-vrk-folder/card-{card}.lock"}});
  EXPECT_EQ(failure_of([&] { (void)supervisor.device(); }),
            "open device lock /nonexistent-vrk-folder/card-0.lock: Os { code: 2, kind: NotFound, message: \"No such "
            "file or directory\" }");
  // The failure gave nothing away: the card is free for the next test.
  configure(supervisor, {{"VRK_CARDS", "0"}});
  EXPECT_EQ(supervisor.device().card(), "0");
}

TEST(CardLaunch, TheRunnerGetsItsCardAndEveryFailureNamesIt) {
  vrk::testing::ScratchFolder dir;
  RunnerSupervisor supervisor(kRunnerDir);
  configure(supervisor, {{"VRK_CARDS", "pci:3b"}, {"VRK_RUNNER_TIMEOUT", "0.2"}});
  const DeviceGuard guard = supervisor.device();

  const std::string out = dir / "probe.txt";
  const EnvPair environment[] = {{"VRK_PROBE_OUT", out}, {"VRK_PROBE_EXIT", "1"}};
  const ExitStatus status = launch(guard, VRK_LAUNCH_PROBE, environment, "launch probe runner");
  const std::vector<std::string> lines = vrk::testing::lines_of(vrk::testing::file_text(out));
  const auto card = std::find(lines.begin(), lines.end(), "VRK_CARD=pci:3b");
  const auto first_pair = std::find(lines.begin(), lines.end(), "VRK_PROBE_OUT=" + out);
  ASSERT_NE(card, lines.end());
  EXPECT_LT(card, first_pair) << "VRK_CARD comes ahead of the test's own variables";
  EXPECT_EQ(failure_of([&] { require_success("local H2D and D2H", status); }),
            "hardware capability \"local H2D and D2H\" failed with exit status: 1 (card pci:3b)");

  const EnvPair slow[] = {{"VRK_PROBE_SLEEP_MS", "30000"}};
  const ExitStatus timed_out = launch(guard, VRK_LAUNCH_PROBE, slow, "launch probe runner");
  EXPECT_EQ(failure_of([&] { require_success("local H2D and D2H", timed_out); }),
            "hardware capability \"local H2D and D2H\" failed with signal: 15 (SIGTERM): runner timed out after 0.2 s "
            "(card pci:3b)");
  EXPECT_EQ(
      failure_of([&] { launch(guard, "/nonexistent-vrk-folder/runner", {}, "launch probe runner"); }),
      "launch probe runner: Os { code: 2, kind: NotFound, message: \"No such file or directory\" } (card pci:3b)");
}

}  // namespace
}  // namespace vrk::e2e
