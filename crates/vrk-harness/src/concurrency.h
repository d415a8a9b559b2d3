// How many tests may run at once when the user does not say: the processors
// the process may use, capped by its control group's CPU quota. Reads files
// only; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace vrk::harness {

// The CPU quota of the process's control group, as whole processors (at
// least 1): the smallest quota from the process's own group up to the root
// of its hierarchy, cgroup v2 first, then v1. nullopt when there is none or
// the files cannot be read or understood. `root` prefixes every path read
// ("/proc/self/cgroup", "/proc/self/mountinfo" and the quota files), so a
// test can point it at a fixture tree.
std::optional<std::uint64_t> cgroup_cpu_quota(const std::filesystem::path& root = "/");

// The number of processors in the scheduling affinity mask, else the online
// processors, capped by the quota; 1 when neither can be determined.
std::size_t available_parallelism();

}  // namespace vrk::harness
