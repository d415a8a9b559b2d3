// Processes as /proc shows them; see vrk/testing/processes.h.
#include "vrk/testing/processes.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "vrk/base/fd.h"
#include "vrk/base/file.h"
#include "vrk/base/number.h"
#include "vrk/base/os_error.h"
#include "vrk/base/process.h"

namespace vrk::testing {
namespace {

std::string proc_path(pid_t pid, std::string_view file) {
  std::string path = "/proc/" + std::to_string(pid);
  if (!file.empty()) {
    path += '/';
    path += file;
  }
  return path;
}

// /proc/<pid>/<file>, or "" once the process has gone.
std::string proc_file(pid_t pid, std::string_view file) {
  auto text = base::read_file(proc_path(pid, file));
  return text ? std::move(*text) : std::string();
}

std::optional<pid_t> pid_of(std::string_view text) {
  const auto value = base::parse_u64(text);
  if (!value || *value == 0 || *value > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
  return static_cast<pid_t>(*value);
}

}  // namespace

std::optional<ProcessStat> process_stat(pid_t pid) {
  // pid (name) state ppid ... with the start time the 22nd field. The name
  // may hold blanks and parentheses, so it ends at the last ')'.
  const std::string stat = proc_file(pid, "stat");
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open || close + 2 > stat.size()) {
    return std::nullopt;
  }
  std::string_view rest = std::string_view(stat).substr(close + 2);
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  const std::vector<std::string_view> fields = base::split(rest, ' ');
  // fields[0] is field 3 of the line.
  constexpr std::size_t kStartTime = 22 - 3;
  if (fields.size() <= kStartTime || fields[0].size() != 1) return std::nullopt;
  const auto parent = base::parse_u64(fields[1]);
  const auto start_time = base::parse_u64(fields[kStartTime]);
  if (!parent || !start_time) return std::nullopt;
  return ProcessStat{.pid = pid,
                     .name = stat.substr(open + 1, close - open - 1),
                     .state = fields[0][0],
                     .parent = static_cast<pid_t>(*parent),
                     .start_time = *start_time};
}

bool has_ended(pid_t pid) {
  const auto stat = process_stat(pid);
  return !stat || stat->state == 'Z' || stat->state == 'X';
}

bool ends_within(pid_t pid, std::chrono::nanoseconds limit) {
  const long pidfd = syscall(SYS_pidfd_open, pid, 0);
  if (pidfd < 0) {
    if (errno == ESRCH) return true;
    throw std::runtime_error("pidfd_open " + std::to_string(pid) + ": " + base::os_error_text(errno));
  }
  const base::UniqueFd watched(static_cast<int>(pidfd));
  return base::ended_within(watched.get(), limit);
}

std::vector<ProcessStat> children_of(pid_t parent) {
  // Every thread's list first, then each child's state: a child seen alive
  // was alive when every list had been read, so a child started only after
  // another one ended is never seen beside it alive.
  std::vector<pid_t> pids;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(proc_path(parent, "task"), error)) {
    const auto listed = base::read_file(task.path() / "children");
    if (!listed) continue;
    for (const std::string_view word : base::split(*listed, ' ')) {
      if (const auto pid = pid_of(word)) pids.push_back(*pid);
    }
  }
  std::vector<ProcessStat> children;
  for (const pid_t pid : pids) {
    // Gone meanwhile, or its pid already someone else's.
    if (auto child = process_stat(pid); child && child->parent == parent) children.push_back(std::move(*child));
  }
  return children;
}

bool environment_holds(pid_t pid, std::string_view entry) {
  const std::string environment = proc_file(pid, "environ");
  for (const std::string_view variable : base::split(environment, '\0')) {
    if (variable == entry) return true;
  }
  return false;
}

int processes_marked(std::string_view marker) {
  int count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const auto pid = pid_of(entry.path().filename().string());
    if (pid && proc_file(*pid, "environ").find(marker) != std::string::npos) ++count;
  }
  return count;
}

std::map<int, std::string> open_files(pid_t pid) {
  std::map<int, std::string> files;
  std::error_code error;
  for (const auto& fd : std::filesystem::directory_iterator(proc_path(pid, "fd"), error)) {
    const auto number = base::parse_u64(fd.path().filename().string());
    auto target = std::filesystem::read_symlink(fd.path(), error);
    if (number && !error) files.emplace(static_cast<int>(*number), target.string());
  }
  return files;
}

}  // namespace vrk::testing
