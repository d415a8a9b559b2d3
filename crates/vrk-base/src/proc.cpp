// /proc readers; see vrk/base/proc.h.
#include "vrk/base/proc.h"

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "vrk/base/file.h"
#include "vrk/base/number.h"

namespace vrk::base {
namespace {

std::string proc_path(pid_t pid, std::string_view file) {
  std::string path = "/proc/" + std::to_string(pid);
  path += '/';
  path += file;
  return path;
}

// Zero and values above INT32_MAX are refused, so the cast cannot change the number: 2147483647
// passes, 2147483648 does not.
std::optional<pid_t> pid_of(std::string_view text) {
  const auto value = parse_u64(text);
  if (!value || *value == 0 || *value > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
  return static_cast<pid_t>(*value);
}

// Appends to `pids` without clearing it, so the lists of several threads can be gathered in one
// vector. A file that cannot be read, as when its thread has just exited, adds nothing.
void add_listed(const std::string& children_file, std::vector<pid_t>& pids) {
  const auto listed = read_file(children_file);
  if (!listed) return;
  for (const std::string_view word : split(*listed, ' ')) {
    if (const auto pid = pid_of(word)) pids.push_back(*pid);
  }
}

}  // namespace

std::optional<ProcessStat> process_stat(pid_t pid) {
  // pid (name) state ppid pgrp session ... with the start time the 22nd
  // field. The name may hold blanks and parentheses, so it ends at the last
  // ')'.
  const auto read = read_file(proc_path(pid, "stat"));
  if (!read) return std::nullopt;
  const std::string& stat = *read;
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  // For "7 (a) b) S 1", `open` is 2 and `close` is 7, so the name is "a) b" and the rest starts at
  // 9, past the blank. The last test keeps substr() from throwing on a line cut off right after
  // the ')'.
  if (open == std::string::npos || close == std::string::npos || close < open || close + 2 > stat.size()) {
    return std::nullopt;
  }
  std::string_view rest = std::string_view(stat).substr(close + 2);
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  // These are views into `*read`, which must outlive them; only the name is copied out.
  const std::vector<std::string_view> fields = split(rest, ' ');
  // fields[0] is field 3 of the line.
  constexpr std::size_t kParent = 4 - 3;
  constexpr std::size_t kGroup = 5 - 3;
  constexpr std::size_t kSession = 6 - 3;
  constexpr std::size_t kStartTime = 22 - 3;
  // At least 20 fields are needed, as the start time has index 19; a shorter line is refused
  // before any index is used.
  if (fields.size() <= kStartTime || fields[0].size() != 1) return std::nullopt;
  const auto parent = parse_u64(fields[kParent]);
  const auto group = parse_u64(fields[kGroup]);
  const auto session = parse_u64(fields[kSession]);
  const auto start_time = parse_u64(fields[kStartTime]);
  if (!parent || !group || !session || !start_time) return std::nullopt;
  // The start time stays in clock ticks since boot. Together with the pid it tells a process from
  // a later one given the same pid.
  return ProcessStat{.pid = pid,
                     .name = stat.substr(open + 1, close - open - 1),
                     .state = fields[0][0],
                     .parent = static_cast<pid_t>(*parent),
                     .group = static_cast<pid_t>(*group),
                     .session = static_cast<pid_t>(*session),
                     .start_time = *start_time};
}

std::vector<pid_t> child_pids(pid_t parent) {
  std::vector<pid_t> pids;
  std::error_code error;
  // The kernel lists children under the thread that started them, so every thread's file is read.
  // If the folder cannot be opened, `error` takes the failure and the loop runs zero times.
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(parent) + "/task", error)) {
    add_listed((task.path() / "children").string(), pids);
  }
  return pids;
}

// Reads just the main thread's list, whose thread id equals the pid. Children started by another
// thread would be missed.
std::vector<pid_t> child_pids_of_single_thread(pid_t parent) {
  std::vector<pid_t> pids;
  const std::string id = std::to_string(parent);
  add_listed("/proc/" + id + "/task/" + id + "/children", pids);
  return pids;
}

std::vector<ProcessStat> children_of(pid_t parent) {
  // Every thread's list first, then each child's state: a child seen alive
  // was alive when every list had been read.
  const std::vector<pid_t> pids = child_pids(parent);
  std::vector<ProcessStat> children;
  for (const pid_t pid : pids) {
    // Gone meanwhile, or its pid already someone else's.
    if (auto child = process_stat(pid); child && child->parent == parent) children.push_back(std::move(*child));
  }
  return children;
}

std::vector<pid_t> all_pids() {
  std::vector<pid_t> pids;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    // Entries such as "self" or "meminfo" are not numbers, so pid_of() drops them.
    if (const auto pid = pid_of(entry.path().filename().string())) pids.push_back(*pid);
  }
  return pids;
}

// An unreadable file gives the same empty result as an empty environment.
std::vector<std::string> process_environment(pid_t pid) {
  std::vector<std::string> entries;
  const auto text = read_file(proc_path(pid, "environ"));
  if (!text) return entries;
  for (const std::string_view entry : split(*text, '\0')) {
    // Each entry ends in a NUL, so the split leaves an empty piece after the last one.
    if (!entry.empty()) entries.emplace_back(entry);
  }
  return entries;
}

}  // namespace vrk::base
