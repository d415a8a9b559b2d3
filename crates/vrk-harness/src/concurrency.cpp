// Control-group files are read tolerantly: anything missing, unreadable or
// malformed means "no quota" rather than an error, because the fallback (all
// usable processors) is always safe.
#include "concurrency.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "vrk/base/file.h"
#include "vrk/base/number.h"

namespace vrk::harness {

namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_file(const fs::path& path) {
  auto text = base::read_file(path.string());
  if (!text) return std::nullopt;
  return std::move(text).value();
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  const auto value = base::parse_u64(text);
  if (!value) return std::nullopt;
  return *value;
}

// Prepends `root` to an absolute path of the system.
fs::path under(const fs::path& root, std::string_view absolute) {
  std::string_view relative = absolute;
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  return root / relative;
}

struct Mount {
  std::string mount_point;
  std::string relative;  // the group's path below the mount's root
};

// Finds the mount of the hierarchy holding `group` (a path from the cgroup
// list). Version 1 mounts must carry the "cpu" controller among their options.
std::optional<Mount> find_mount(std::string_view mountinfo, std::string_view group, bool v2) {
  for (std::string_view line : base::split(mountinfo, '\n')) {
    const auto fields = base::split(trim(line), ' ');
    // id parent major:minor root mount-point options [optional...] - type source super-options
    const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    const std::string_view fs_type = *(dash + 1);
    const std::string_view super_options = *(dash + 3);
    if (v2) {
      if (fs_type != "cgroup2") continue;
    } else {
      const auto options = base::split(super_options, ',');
      if (fs_type != "cgroup" || std::find(options.begin(), options.end(), "cpu") == options.end()) continue;
    }
    std::string_view mount_root = fields[3];
    if (mount_root == "/") mount_root = "";
    if (group.substr(0, mount_root.size()) != mount_root) continue;
    const std::string_view rest = group.substr(mount_root.size());
    if (!rest.empty() && rest.front() != '/') continue;
    return Mount{std::string(fields[4]), std::string(rest)};
  }
  return std::nullopt;
}

// Walks from the group's directory up to the mount point, calling `quota_of`
// on each directory and keeping the smallest quota.
template <class QuotaOf>
std::optional<std::uint64_t> smallest_quota(const fs::path& root, const Mount& mount, QuotaOf quota_of) {
  const fs::path top = under(root, mount.mount_point).lexically_normal();
  fs::path dir = (top / fs::path(std::string(trim(mount.relative))).relative_path()).lexically_normal();
  std::optional<std::uint64_t> smallest;
  while (true) {
    if (const auto quota = quota_of(dir)) smallest = smallest ? std::min(*smallest, *quota) : *quota;
    if (dir == top || !dir.has_relative_path() || dir.parent_path() == dir) break;
    const fs::path parent = dir.parent_path();
    // Stop once the walk would leave the hierarchy's mount.
    const auto [top_end, parent_end] = std::mismatch(top.begin(), top.end(), parent.begin(), parent.end());
    if (top_end != top.end()) break;
    dir = parent;
  }
  return smallest;
}

std::optional<std::uint64_t> v2_quota(const fs::path& dir) {
  const auto text = read_file(dir / "cpu.max");
  if (!text) return std::nullopt;
  const auto parts = base::split(trim(*text), ' ');
  if (parts.size() != 2) return std::nullopt;  // "max 100000" fails below too
  const auto quota = parse_u64(parts[0]);
  const auto period = parse_u64(parts[1]);
  if (!quota || !period || *period == 0) return std::nullopt;
  return *quota / *period;
}

std::optional<std::uint64_t> v1_quota(const fs::path& dir) {
  const auto quota_text = read_file(dir / "cpu.cfs_quota_us");
  const auto period_text = read_file(dir / "cpu.cfs_period_us");
  if (!quota_text || !period_text) return std::nullopt;
  // An unlimited group holds -1, which does not parse as unsigned.
  const auto quota = parse_u64(trim(*quota_text));
  const auto period = parse_u64(trim(*period_text));
  if (!quota || !period || *period == 0) return std::nullopt;
  return *quota / *period;
}

}  // namespace

std::optional<std::uint64_t> cgroup_cpu_quota(const fs::path& root) {
  const auto groups = read_file(under(root, "/proc/self/cgroup"));
  if (!groups) return std::nullopt;
  const auto mountinfo = read_file(under(root, "/proc/self/mountinfo"));
  if (!mountinfo) return std::nullopt;

  std::optional<std::string> v2_group;
  std::optional<std::string> v1_group;
  for (std::string_view line : base::split(*groups, '\n')) {
    line = trim(line);
    // hierarchy-id:controllers:path
    const auto first = line.find(':');
    if (first == std::string_view::npos) continue;
    const auto second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (id == "0" && controllers.empty()) {
      v2_group = std::string(path);
    } else {
      const auto names = base::split(controllers, ',');
      if (std::find(names.begin(), names.end(), "cpu") != names.end()) v1_group = std::string(path);
    }
  }

  std::optional<std::uint64_t> quota;
  if (v2_group) {
    if (const auto mount = find_mount(*mountinfo, *v2_group, true)) quota = smallest_quota(root, *mount, v2_quota);
  }
  if (!quota && v1_group) {
    if (const auto mount = find_mount(*mountinfo, *v1_group, false)) quota = smallest_quota(root, *mount, v1_quota);
  }
  if (quota) quota = std::max<std::uint64_t>(*quota, 1);
  return quota;
}

std::size_t available_parallelism() {
  std::size_t count = 0;
  // The mask may be wider than cpu_set_t on very large machines; grow it.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 16) && count == 0; cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const bool too_small = rc != 0 && errno == EINVAL;
    if (rc == 0) count = static_cast<std::size_t>(CPU_COUNT_S(size, set));
    CPU_FREE(set);
    if (!too_small) break;
  }
  if (count == 0) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online > 0) count = static_cast<std::size_t>(online);
  }
  if (count == 0) return 1;
  if (const auto quota = cgroup_cpu_quota()) count = std::min<std::uint64_t>(count, *quota);
  return std::max<std::size_t>(count, 1);
}

}  // namespace vrk::harness
