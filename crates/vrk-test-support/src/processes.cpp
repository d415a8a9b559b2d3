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

}  // namespace

// Without a /proc entry the process has been reaped. A zombie (Z) still has one but runs no more,
// so it counts as ended too.
bool has_ended(pid_t pid) {
  const auto stat = process_stat(pid);
  return !stat || stat->state == 'Z' || stat->state == 'X';
}

bool ends_within(pid_t pid, std::chrono::nanoseconds limit) {
  // A pidfd keeps to this one process even if its number is used again, and it reports the end of
  // a process that is not a child of this one, which waitpid cannot do.
  const long pidfd = syscall(SYS_pidfd_open, pid, 0);
  if (pidfd < 0) {
    // Already reaped. A zombie still gets a pidfd, and the wait on it returns at once.
    if (errno == ESRCH) return true;
    throw std::runtime_error("pidfd_open " + std::to_string(pid) + ": " + base::os_error_text(errno));
  }
  const base::UniqueFd watched(static_cast<int>(pidfd));
  return base::ended_within(watched.get(), limit);
}

bool environment_holds(pid_t pid, std::string_view entry) {
  for (const std::string& variable : base::process_environment(pid)) {
    if (variable == entry) return true;
  }
  return false;
}

int processes_marked(std::string_view marker) {
  int count = 0;
  for (const pid_t pid : base::all_pids()) {
    // Finds the marker anywhere in the environment, also inside a longer entry: A=1 is found in
    // A=12. An environment that cannot be read is empty and does not count.
    if (proc_file(pid, "environ").find(marker) != std::string::npos) ++count;
  }
  return count;
}

std::map<int, std::string> open_files(pid_t pid) {
  std::map<int, std::string> files;
  std::error_code error;
  for (const auto& fd : std::filesystem::directory_iterator(proc_path(pid, "fd"), error)) {
    const auto number = base::parse_u64(fd.path().filename().string());
    auto target = std::filesystem::read_symlink(fd.path(), error);
    // A descriptor closed since the folder was listed sets `error` and is left out; the next
    // read_symlink that succeeds clears it.
    if (number && !error) files.emplace(static_cast<int>(*number), target.string());
  }
  return files;
}

}  // namespace vrk::testing
