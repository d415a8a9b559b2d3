/*
 * Builds made-up /proc and /sys trees and checks how many whole processors cgroup_cpu_quota reads
 * out of them. Each case fills its own FakeRoot with the group list, mount table and quota files
 * it needs, then passes that folder's path where / would be, so the machine's own limits have no
 * say. Files have to be in place before the call. The cases go from the version two layout, with
 * quota and period in one cpu.max, through version one, with a file for each, to missing or
 * garbled input. The last test asks available_parallelism about the real machine.
 */
#include "concurrency.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "vrk/testing/scratch_folder.h"
#include "vrk/testing/text.h"

namespace vrk::harness {
namespace {

namespace fs = std::filesystem;

// A directory tree standing in for the root of the file system.
class FakeRoot {
 public:
  void write(const std::string& path, const std::string& text) {
    // relative_path drops the leading slash. Joining "/proc/x" as it stands would replace the
    // folder and write to the real /proc.
    const fs::path file = fs::path(folder_.path()) / fs::path(path).relative_path();
    fs::create_directories(file.parent_path());
    vrk::testing::write_file(file, text);
  }
  const std::string& path() const { return folder_.path(); }

 private:
  vrk::testing::ScratchFolder folder_;
};

// The proc line has no optional field and the cgroup2 line has one (shared:4), so the file system
// type must be found after the lone dash, not at a fixed position.
constexpr const char* kV2Mount =
    "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
    "30 25 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";

TEST(CgroupQuota, TakesSmallestVersionTwoQuotaUpToTheRoot) {
  const struct {
    const char* what;
    // A key is appended to the mount point, so "" stands for the mount's top directory,
    // /sys/fs/cgroup/cpu.max.
    std::map<std::string, std::string> quotas;  // group dir -> cpu.max
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"own group limits", {{"/a/b", "400000 100000\n"}}, 4},
      {"parent limits more", {{"/a/b", "400000 100000\n"}, {"/a", "200000 100000\n"}}, 2},
      {"root file counts too", {{"/a/b", "400000 100000\n"}, {"", "300000 100000\n"}}, 3},
      {"max means none", {{"/a/b", "max 100000\n"}}, std::nullopt},
      {"below one processor counts as one", {{"/a/b", "50000 100000\n"}}, 1},
      {"malformed is no quota", {{"/a/b", "lots\n"}, {"/a", "300000 100000"}}, 3},
      {"zero period is no quota", {{"/a/b", "100 0\n"}}, std::nullopt},
      {"no files", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh root for each case, because a cpu.max left in /a by one case could lower the result
    // of the next.
    FakeRoot root;
    root.write("/proc/self/cgroup", "0::/a/b\n");
    root.write("/proc/self/mountinfo", kV2Mount);
    for (const auto& [dir, text] : c.quotas) root.write("/sys/fs/cgroup" + dir + "/cpu.max", text);
    EXPECT_EQ(cgroup_cpu_quota(root.path()), c.expected) << c.what;
  }
}

TEST(CgroupQuota, ReadsVersionOneQuotaAndPeriod) {
  constexpr const char* kV1Mount =
      "35 25 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid - cgroup cgroup rw,cpu,cpuacct\n"
      "36 25 0:31 / /sys/fs/cgroup/memory rw,nosuid - cgroup cgroup rw,memory\n";
  FakeRoot root;
  root.write("/proc/self/cgroup", "5:memory:/job\n4:cpu,cpuacct:/job/step\n");
  root.write("/proc/self/mountinfo", kV1Mount);
  root.write("/sys/fs/cgroup/cpu,cpuacct/job/step/cpu.cfs_quota_us", "-1\n");
  root.write("/sys/fs/cgroup/cpu,cpuacct/job/step/cpu.cfs_period_us", "100000\n");
  // The job's own quota of -1 sets no limit, so the parent decides: 250000 / 100000 is 2.5,
  // rounded down to 2.
  root.write("/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "250000\n");
  root.write("/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(cgroup_cpu_quota(root.path()), 2u);
}

// A container sees its own group as the mount's root: the group path in the
// list is then relative to the mount's root field.
TEST(CgroupQuota, StripsTheMountRootFromTheGroupPath) {
  FakeRoot root;
  root.write("/proc/self/cgroup", "3:cpu:/docker/abc\n");
  // With /docker as the mount's root, /docker/abc becomes /abc, which leads to the files in
  // /sys/fs/cgroup/cpu/abc.
  root.write("/proc/self/mountinfo", "40 30 0:40 /docker /sys/fs/cgroup/cpu ro - cgroup cgroup rw,cpu\n");
  root.write("/sys/fs/cgroup/cpu/abc/cpu.cfs_quota_us", "300000");
  root.write("/sys/fs/cgroup/cpu/abc/cpu.cfs_period_us", "100000");
  EXPECT_EQ(cgroup_cpu_quota(root.path()), 3u);
}

TEST(CgroupQuota, MissingOrUnmatchedFilesMeanNoQuota) {
  {
    FakeRoot root;  // nothing at all
    EXPECT_EQ(cgroup_cpu_quota(root.path()), std::nullopt);
  }
  {
    FakeRoot root;  // a v1 cpu group but no cgroup mount with the cpu controller
    root.write("/proc/self/cgroup", "4:cpu:/job\n");
    root.write("/proc/self/mountinfo", "36 25 0:31 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n");
    // Valid numbers under the wrong controller: a search that took the memory mount would return 1
    // here instead of no quota.
    root.write("/sys/fs/cgroup/memory/job/cpu.cfs_quota_us", "100000");
    root.write("/sys/fs/cgroup/memory/job/cpu.cfs_period_us", "100000");
    EXPECT_EQ(cgroup_cpu_quota(root.path()), std::nullopt);
  }
  {
    FakeRoot root;  // garbage lines are skipped
    root.write("/proc/self/cgroup", "garbage\n\n0::/\n");
    root.write("/proc/self/mountinfo", std::string("nonsense line\n") + kV2Mount);
    root.write("/sys/fs/cgroup/cpu.max", "200000 100000\n");
    EXPECT_EQ(cgroup_cpu_quota(root.path()), 2u);
  }
}

// Only a range can be checked, since the value depends on the machine that runs the test.
TEST(Parallelism, IsAtLeastOneAndAtMostTheOnlineProcessors) {
  const std::size_t n = available_parallelism();
  EXPECT_GE(n, 1u);
  EXPECT_LE(n, static_cast<std::size_t>(sysconf(_SC_NPROCESSORS_ONLN)));
}

}  // namespace
}  // namespace vrk::harness
