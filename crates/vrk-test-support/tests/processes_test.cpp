// The /proc helpers on a child of this process: found among its children
// with its environment and files, and seen to end before it is reaped and
// waited for through its pidfd.
#include "vrk/testing/processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "vrk/base/process.h"

namespace vrk::testing {
namespace {

using namespace std::chrono_literals;

TEST(Processes, FollowAChildFromItsStartPastItsEnd) {
  const std::string marker = "VRK_PROCESSES_TEST_" + std::to_string(getpid()) + "=1";
  const std::string name = marker.substr(0, marker.find('='));
  auto child = base::spawn({.path = "/bin/sleep",
                            .args = {"60"},
                            .environment = base::Environment::of_process().with(name, "1"),
                            .stdout_to = base::Stream::pipe()});
  ASSERT_TRUE(child.ok());
  const pid_t pid = child->pid();

  const auto stat = process_stat(pid);
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->parent, getpid());
  EXPECT_GT(stat->start_time, 0u);
  // Its name and its environment are the program's once exec is done.
  for (int i = 0; i < 1000 && !environment_holds(pid, marker); ++i) usleep(1000);
  const auto children = children_of(getpid());
  const auto found = std::find_if(children.begin(), children.end(), [&](const ProcessStat& c) { return c.pid == pid; });
  ASSERT_NE(found, children.end());
  EXPECT_EQ(found->name, "sleep");
  EXPECT_EQ(found->start_time, stat->start_time);
  EXPECT_FALSE(has_ended(pid));
  EXPECT_TRUE(environment_holds(pid, marker));
  EXPECT_FALSE(environment_holds(pid, name + "=2"));
  EXPECT_EQ(processes_marked(marker), 1);
  const auto files = open_files(pid);
  EXPECT_TRUE(files.at(1).starts_with("pipe:")) << "its standard output";

  EXPECT_FALSE(ends_within(pid, 50ms));

  // Ended but not reaped: a zombie, ended all the same. Its end wakes the
  // wait long before the limit.
  ASSERT_EQ(child->signal(SIGKILL), 0);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(ends_within(pid, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 10s);
  EXPECT_TRUE(has_ended(pid));
  EXPECT_EQ(process_stat(pid).value_or(ProcessStat{}).state, 'Z');
  EXPECT_TRUE(ends_within(pid, 0ns));
  ASSERT_TRUE(child->wait().ok());
  EXPECT_FALSE(process_stat(pid).has_value());
  EXPECT_TRUE(has_ended(pid));
  EXPECT_TRUE(ends_within(pid, 0ns));
  EXPECT_EQ(processes_marked(marker), 0);
  EXPECT_TRUE(open_files(pid).empty());
}

}  // namespace
}  // namespace vrk::testing
