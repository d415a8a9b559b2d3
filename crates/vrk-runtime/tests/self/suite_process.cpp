// Running a suite binary as a real process; see suite_process.h.
#include "suite_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>

#include "vrk/base/environment.h"
#include "vrk/base/fd.h"
#include "vrk/base/file.h"
#include "vrk/base/number.h"
#include "vrk/base/os_error.h"
#include "vrk/base/process.h"

namespace vrk::e2e::testing {
namespace {

// This process's environment with `changes` on top: a value sets the
// variable, an empty value unsets it.
base::Environment environment_with(const std::map<std::string, std::string>& changes) {
  // with() gives back a new environment, so the loop replaces the copy step by step and this
  // process's own variables stay as they are. Since an empty value means unset, a variable cannot
  // be set to the empty string this way.
  base::Environment environment = base::Environment::of_process();
  for (const auto& [name, value] : changes) {
    environment = environment.with(name, value.empty() ? std::nullopt : std::optional<std::string_view>(value));
  }
  return environment;
}

// A pipe whose two ends close on exec.
std::pair<base::UniqueFd, base::UniqueFd> make_pipe() {
  int ends[2];
  // O_CLOEXEC is set as the pipe is made, which leaves no moment in which a child started by
  // another thread could inherit the ends.
  if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + base::os_error_text(errno));
  return {base::UniqueFd(ends[0]), base::UniqueFd(ends[1])};
}

}  // namespace

// Adds an empty entry, which run_suite_binary takes as unset, for each VRK_ variable of this
// process. try_emplace leaves the caller's own settings alone: with VRK_CARD=2 inherited and
// VRK_CARD set to 1 in settings, 1 stays.
std::map<std::string, std::string> without_vrk_variables(std::map<std::string, std::string> settings) {
  for (const std::string& entry : base::Environment::of_process().entries()) {
    if (entry.starts_with("VRK_")) settings.try_emplace(entry.substr(0, entry.find('=')), "");
  }
  return settings;
}

// Runs the binary to its end and returns its output, status and pid. Failing to make a pipe, open
// the file or spawn throws; a suite that fails is an ordinary result, told by the status.
SuiteRun run_suite_binary(const std::string& binary, const std::vector<std::string>& args,
                          const SuiteOptions& options) {
  auto [out_read, out_write] = make_pipe();
  auto [err_read, err_write] = make_pipe();
  base::Command command{.path = binary,
                        .args = args,
                        .environment = environment_with(options.env),
                        .stdout_to = base::Stream::to(out_write.get()),
                        .stderr_to = base::Stream::to(err_write.get())};
  base::UniqueFd stdout_file;
  // No path leaves stdout on the pipe, a path sends it to that file, and an empty path starts the
  // suite with stdout closed. The file must already exist, as it is opened without O_CREAT. In the
  // last two cases run.out stays empty.
  if (options.stdout_path && !options.stdout_path->empty()) {
    stdout_file.reset(open(options.stdout_path->c_str(), O_WRONLY | O_CLOEXEC));
    if (!stdout_file.valid()) {
      throw std::runtime_error("open " + *options.stdout_path + ": " + base::os_error_text(errno));
    }
    command.stdout_to = base::Stream::to(stdout_file.get());
  } else if (options.stdout_path) {
    command.stdout_to = base::Stream::closed();
  }
  auto spawned = base::spawn(command);
  // This process must drop its write ends, or the reads below would never see the end of a pipe.
  // They are closed before the spawn is checked, as they are of no use either way.
  out_write.reset();
  err_write.reset();
  stdout_file.reset();
  if (!spawned) throw std::runtime_error("spawn " + binary + ": " + base::os_error_text(spawned.error()));
  const pid_t pid = spawned->pid();
  std::thread watcher;
  // The callback runs on its own thread while the loop below keeps emptying the pipes, so it may
  // wait or signal without stalling the suite.
  if (options.on_start) watcher = std::thread(options.on_start, pid);

  SuiteRun run;
  // Read until the suite has ended and its pipes are drained. A runner the
  // suite left behind would hold the pipes open, so the end of the suite,
  // not the end of the pipes, ends the loop; and the suite is waited for
  // without blocking (not with base::wait_status), so that its pipes never
  // fill while it runs.
  fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
  // Each round reads both pipes whatever poll reported, so a blocking read on a quiet one would
  // hold up the other.
  fcntl(err_read.get(), F_SETFL, O_NONBLOCK);
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  // owners and sinks run parallel to fds: index 0 is stdout, index 1 is stderr.
  base::UniqueFd* owners[2] = {&out_read, &err_read};
  std::string* sinks[2] = {&run.out, &run.err};
  bool ended = false;
  for (;;) {
    // Until the suite has ended, the timeout makes the loop look at the process at least every 100
    // ms or so, even if nothing is written. After that only leftover bytes matter, so poll does
    // not wait.
    poll(fds, 2, ended ? 0 : 100);
    // Stays true only if this round read no bytes from either pipe; a read that would block counts
    // as nothing to read.
    bool drained = true;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0) continue;
      char buffer[65536];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
        drained = false;
      } else if (n == 0) {
        owners[i]->reset();
        // poll skips negative descriptors, and so does the loop above.
        fds[i].fd = -1;
      }
    }
    // Tested before the suite's end is noticed below, so at least one more round of reads follows
    // that end and picks up what was written just before it.
    if (ended && drained) break;
    if (!ended && spawned->ended_within(std::chrono::nanoseconds(0))) {
      // The process is known to have ended, so this wait does not block.
      run.status = spawned->wait().value();
      ended = true;
    }
  }
  run.pid = pid;
  // The thread must be joined before it is destroyed, or the program would be terminated; a
  // callback that does not return therefore holds up this function.
  if (watcher.joinable()) watcher.join();
  return run;
}

std::string file_text(const std::string& path) {
  auto text = base::read_file(path);
  if (!text) throw std::runtime_error("read " + path + ": " + base::os_error_text(text.error()));
  return std::move(*text);
}

// Only one closing newline is dropped: "a\nb\n" gives a and b, while "a\n\n" gives a and an empty
// line.
std::vector<std::string> lines_of(std::string_view text) {
  if (text.empty()) return {};
  if (text.ends_with('\n')) text.remove_suffix(1);
  const std::vector<std::string_view> pieces = base::split(text, '\n');
  return std::vector<std::string>(pieces.begin(), pieces.end());
}

ScratchDir::ScratchDir() {
  // mkdtemp writes the name it chose over the X's, so this must be a writable array, not a pointer
  // to a literal.
  char pattern[] = "/tmp/vrk-suite-test-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

// Names without their folder, not looking into subfolders, and in no fixed order; sort them before
// comparing.
std::vector<std::string> ScratchDir::files() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path_)) names.push_back(entry.path().filename());
  return names;
}

namespace {

// The processes alive now, by the numbered folders of /proc.
std::vector<pid_t> live_processes() {
  std::vector<pid_t> pids;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    // Entries such as "self" do not parse as a number and are passed over. The list is a snapshot:
    // a process in it may be gone by the time it is looked at.
    const auto pid = base::parse_u64(entry.path().filename().string());
    if (pid) pids.push_back(static_cast<pid_t>(*pid));
  }
  return pids;
}

// /proc/<pid>/<file>, or "" once the process has gone.
std::string proc_file(pid_t pid, const char* file) {
  auto text = base::read_file("/proc/" + std::to_string(pid) + "/" + file);
  return text ? std::move(*text) : std::string();
}

// Whether the NUL-separated `environment` holds exactly the entry `variable`.
bool holds(const std::string& environment, std::string_view variable) {
  // Compares whole entries, so "A=1" does not match "A=10".
  for (const std::string_view entry : base::split(environment, '\0')) {
    if (entry == variable) return true;
  }
  return false;
}

}  // namespace

// A process that has exited but has not been reaped still has a stat file, with state Z, and
// counts as ended too.
bool has_ended(pid_t pid) {
  const std::string stat = proc_file(pid, "stat");
  return stat.empty() || stat.find(") Z ") != std::string::npos;
}

// The living children of parent whose name starts with "vrk-". A non-empty variable, written as
// NAME=value, narrows them to those started with exactly that entry.
std::vector<pid_t> runner_children(pid_t parent, std::string_view variable) {
  std::vector<pid_t> children;
  for (const pid_t pid : live_processes()) {
    // pid (comm) state ppid ...
    const std::string stat = proc_file(pid, "stat");
    // The name may itself hold spaces and parentheses, so it runs from the first '(' to the last
    // ')'. From "42 (vrk-a b) S 7" come the name "vrk-a b" and the fields S and 7, the state and
    // the parent.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size()) continue;
    const std::string_view comm = std::string_view(stat).substr(open + 1, close - open - 1);
    const std::vector<std::string_view> fields = base::split(std::string_view(stat).substr(close + 2), ' ');
    if (fields.size() < 2) continue;
    const auto ppid = base::parse_u64(fields[1]);
    const bool child = ppid && *ppid == static_cast<std::uint64_t>(parent);
    if (!child || !comm.starts_with("vrk-") || fields[0] == "Z") continue;
    if (!variable.empty() && !holds(proc_file(pid, "environ"), variable)) continue;
    children.push_back(pid);
  }
  return children;
}

// Looks for the marker anywhere in the environment, even inside a longer value, so it has to be
// distinctive. The calling process counts as well if it was started with the marker.
int processes_marked(const std::string& marker) {
  int count = 0;
  for (const pid_t pid : live_processes()) {
    if (proc_file(pid, "environ").find(marker) != std::string::npos) ++count;
  }
  return count;
}

}  // namespace vrk::e2e::testing
