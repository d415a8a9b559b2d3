// posix_spawn, pidfds and waitpid with every return checked; see
// vrk/base/process.h.
#include "vrk/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>

extern char** environ;  // NOLINT(readability-redundant-declaration): unistd.h declares it only with _GNU_SOURCE

namespace vrk::base {
SpawnAttributes::SpawnAttributes() : init_status_(posix_spawnattr_init(&attr_)), status_(init_status_) {
  if (status_ != 0) return;
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigset_t mask;
  sigemptyset(&mask);
  status_ = posix_spawnattr_setsigdefault(&attr_, &defaults);
  if (status_ == 0) status_ = posix_spawnattr_setsigmask(&attr_, &mask);
  if (status_ == 0) status_ = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

SpawnAttributes::~SpawnAttributes() {
  if (init_status_ == 0) posix_spawnattr_destroy(&attr_);
}

SpawnFileActions::SpawnFileActions() : status_(posix_spawn_file_actions_init(&actions_)) {}

SpawnFileActions::~SpawnFileActions() {
  if (status_ == 0) posix_spawn_file_actions_destroy(&actions_);
}

int SpawnFileActions::redirect(int fd, int target) {
  if (status_ != 0) return status_;
  return posix_spawn_file_actions_adddup2(&actions_, fd, target);
}

int SpawnFileActions::close(int target) {
  if (status_ != 0) return status_;
  return posix_spawn_file_actions_addclose(&actions_, target);
}

namespace {

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& text : strings) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Whether the entry "NAME=value" is one of `name`.
bool names(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

// Reads what `fd` holds now into `sink`. Returns false at the end of the
// stream (or on an error, which ends it as well), true when it would block.
// At most `rounds` reads, so that a busy writer cannot hold off a deadline.
bool read_available(int fd, const std::function<void(std::string_view)>& sink, int rounds) {
  std::array<char, 65536> buffer;  // NOLINT(cppcoreguidelines-pro-type-member-init): filled by read()
  while (rounds-- > 0) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      if (sink) sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

}  // namespace

std::vector<std::string> environment_block(const Command& command) {
  std::vector<std::string> entries;
  if (command.entries) {
    entries = *command.entries;
  } else if (command.environment) {
    entries = command.environment->entries();
  } else {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  }
  for (const std::pair<std::string, std::string>& pair : command.set) {
    const std::string& name = pair.first;
    std::erase_if(entries, [&name](const std::string& entry) { return names(entry, name); });
    std::string entry;
    entry.reserve(name.size() + 1 + pair.second.size());
    entries.push_back(entry.append(name).append("=").append(pair.second));
  }
  return entries;
}

Result<std::pair<UniqueFd, UniqueFd>, int> output_pipe() {
  std::array<int, 2> ends{};
  if (pipe2(ends.data(), O_CLOEXEC) != 0) return vrk::err(errno);
  std::pair<UniqueFd, UniqueFd> pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
  const int flags = fcntl(pipe.first.get(), F_GETFL);
  if (flags < 0 || fcntl(pipe.first.get(), F_SETFL, flags | O_NONBLOCK) != 0) return vrk::err(errno);
  return pipe;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      pidfd_(std::move(other.pidfd_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      reaped_(other.reaped_),
      status_(other.status_) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this == &other) return *this;
  Child old(std::move(*this));
  pid_ = std::exchange(other.pid_, 0);
  pidfd_ = std::move(other.pidfd_);
  stdout_ = std::move(other.stdout_);
  stderr_ = std::move(other.stderr_);
  reaped_ = other.reaped_;
  status_ = other.status_;
  return *this;
}

Child::~Child() {
  if (pid_ == 0 || reaped_) return;
  signal(SIGKILL);
  (void)wait();
}

int Child::signal(int signo) const {
  if (reaped_) return ESRCH;
  return syscall(SYS_pidfd_send_signal, pidfd_.get(), signo, nullptr, 0) == 0 ? 0 : errno;
}

bool Child::ended_within(std::optional<std::chrono::nanoseconds> limit) const {
  // A reaped child's pidfd stays readable: safe beside a wait() on another
  // thread.
  return base::ended_within(pidfd_.get(), limit);
}

pid_t Child::release() {
  pidfd_.reset();
  stdout_.reset();
  stderr_.reset();
  reaped_ = true;
  return std::exchange(pid_, 0);
}

Result<int, int> Child::wait() {
  if (reaped_) return status_;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return vrk::err(errno);
  }
  reaped_ = true;
  status_ = status;
  return status;
}

// Fills in the Child of a spawn: the pipes first, then the pid and its
// pidfd once the child runs.
struct ChildStarter {
  Child child;
  UniqueFd out_write;
  UniqueFd err_write;

  // The streams of `command`: file actions for posix_spawn; the pipes' ends
  // kept here either way.
  int prepare(const Command& command, SpawnFileActions& actions) {
    if (int rc = prepare_stream(command.stdout_to, 1, actions, child.stdout_, out_write); rc != 0) return rc;
    return prepare_stream(command.stderr_to, 2, actions, child.stderr_, err_write);
  }

  // Takes the started `pid`: the child, or the errno of pidfd_open, after
  // which the child is killed and reaped.
  Result<Child, int> started(pid_t pid) {
    child.pid_ = pid;
    // The child has its copies; the ends left here would hold its pipes open.
    out_write.reset();
    err_write.reset();
    const long pidfd = syscall(SYS_pidfd_open, pid, 0);
    if (pidfd < 0) {
      const int code = errno;
      // Not reaped yet, so the pid is still the child's.
      kill(pid, SIGKILL);
      child.reaped_ = true;
      int ignored = 0;
      while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
      }
      return vrk::err(code);
    }
    child.pidfd_.reset(static_cast<int>(pidfd));
    return std::move(child);
  }

 private:
  // Sets up `stream` as the child's descriptor `target`; a pipe's read end
  // goes to `read_end`, its write end to `write_end`.
  static int prepare_stream(const Stream& stream, int target, SpawnFileActions& actions, UniqueFd& read_end,
                            UniqueFd& write_end) {
    switch (stream.kind) {
      case Stream::Kind::Inherit: return 0;
      case Stream::Kind::Fd: return actions.redirect(stream.fd, target);
      case Stream::Kind::Closed: return actions.close(target);
      case Stream::Kind::Pipe: {
        auto pipe = output_pipe();
        if (!pipe) return pipe.error();
        read_end = std::move(pipe->first);
        write_end = std::move(pipe->second);
        return actions.redirect(write_end.get(), target);
      }
    }
    return EINVAL;
  }
};

namespace {

// What the child of a vfork does before its exec, prepared by the parent:
// nothing of it is allocated or written in the child.
struct ForkPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // Per standard stream (0, 1, 2): the descriptor that becomes it, -1 to
  // leave it, or kClose to close it.
  std::array<int, 3> streams{-1, -1, -1};
  // The descriptors kept open, their close-on-exec cleared.
  const int* keep_fds = nullptr;
  std::size_t keep_count = 0;
  // With close_other_fds: the descriptors from 3 up that stay open (the
  // kept ones and the report pipe, which the exec closes), ascending.
  const int* open_fds = nullptr;
  std::size_t open_count = 0;
  // The signals to set back to their default; null: every one.
  const int* ignored = nullptr;
  std::size_t ignored_count = 0;
  bool die_with_parent = false;
  bool new_process_group = false;
  bool close_other_fds = false;
  pid_t parent = 0;
  int error_pipe = -1;  // the exec's errno goes here when it fails
};

constexpr int kClose = -2;

// The child's side of a vfork: only system calls, on memory the parent
// prepared and does not touch until the child has exec'd or exited.
[[noreturn]] void run_forked_child(const ForkPlan& plan) {
  int error = 0;
  if (plan.die_with_parent) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) error = errno;
    // The parent may have died before the death signal was asked for.
    if (error == 0 && getppid() != plan.parent) _exit(127);
  }
  if (error == 0) {
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    if (plan.ignored != nullptr) {
      for (std::size_t i = 0; i < plan.ignored_count; ++i) sigaction(plan.ignored[i], &defaults, nullptr);
    } else {
      for (int signo = 1; signo < NSIG; ++signo) {
        if (signo != SIGKILL && signo != SIGSTOP) sigaction(signo, &defaults, nullptr);
      }
    }
    sigset_t none;
    sigemptyset(&none);
    if (const int rc = pthread_sigmask(SIG_SETMASK, &none, nullptr); rc != 0) error = rc;
  }
  if (error == 0 && plan.new_process_group && setpgid(0, 0) != 0) error = errno;
  for (std::size_t i = 0; i < plan.streams.size() && error == 0; ++i) {
    const int target = static_cast<int>(i);
    if (plan.streams[i] == kClose && close(target) != 0 && errno != EBADF) error = errno;
    if (plan.streams[i] >= 0 && dup2(plan.streams[i], target) < 0) error = errno;
  }
  for (std::size_t i = 0; i < plan.keep_count && error == 0; ++i) {
    if (fcntl(plan.keep_fds[i], F_SETFD, 0) != 0) error = errno;
  }
  if (error == 0 && plan.close_other_fds) {
    // Everything from 3 up but the descriptors that stay open.
    unsigned first = 3;
    for (std::size_t i = 0; i < plan.open_count && error == 0; ++i) {
      const auto fd = static_cast<unsigned>(plan.open_fds[i]);
      if (fd > first && close_range(first, fd - 1, 0) != 0) error = errno;
      first = std::max(first, fd + 1);
    }
    if (error == 0 && close_range(first, ~0U, 0) != 0) error = errno;
  }
  if (error == 0) {
    execve(plan.path, plan.argv, plan.envp);
    error = errno;
  }
  while (write(plan.error_pipe, &error, sizeof error) < 0 && errno == EINTR) {
  }
  _exit(127);
}

// Starts the child of `plan` by vfork: its pid, or the errno the child could
// not exec with (the child then reaped).
Result<pid_t, int> vfork_child(ForkPlan plan) {
  std::array<int, 2> report{};
  if (pipe2(report.data(), O_CLOEXEC) != 0) return vrk::err(errno);
  const UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);
  plan.error_pipe = report_write.get();
  plan.parent = getpid();
  std::vector<int> open_fds(plan.keep_fds, plan.keep_fds + plan.keep_count);
  open_fds.push_back(plan.error_pipe);
  std::sort(open_fds.begin(), open_fds.end());
  plan.open_fds = open_fds.data();
  plan.open_count = open_fds.size();
  // No handler of this process may run in the child, which shares its
  // memory until the exec: every signal waits until the child is on its own.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = vfork();  // NOLINT(clang-analyzer-security.insecureAPI.vfork): the child only makes system calls
  // The child makes only system calls, on memory the parent does not touch
  // until it has exec'd or exited, and never returns here.
  if (pid == 0) run_forked_child(plan);  // NOLINT(clang-analyzer-unix.Vfork): see above
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return vrk::err(fork_error);
  report_write.reset();
  int error = 0;
  ssize_t got = 0;
  while ((got = read(report_read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof error)) {
    int ignored = 0;
    while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return vrk::err(error);
  }
  return pid;
}

}  // namespace

Result<Child, int> spawn(const Command& command) {
  const SpawnAttributes attributes;
  if (attributes.status() != 0) return vrk::err(attributes.status());
  SpawnFileActions actions;
  ChildStarter starter;
  if (int rc = starter.prepare(command, actions); rc != 0) return vrk::err(rc);
  std::vector<std::string> argv_strings{command.path};
  argv_strings.insert(argv_strings.end(), command.args.begin(), command.args.end());
  const std::vector<char*> argv = pointers(argv_strings);
  std::vector<std::string> env_strings = environment_block(command);
  const std::vector<char*> envp = pointers(env_strings);
  if (command.stdin_from.kind == Stream::Kind::Pipe) return vrk::err(EINVAL);
  const bool plain = !command.die_with_parent && command.keep_fds.empty() &&
                     command.stdin_from.kind == Stream::Kind::Inherit && !command.new_process_group &&
                     !command.close_other_fds && !command.ignored_signals;
  if (plain) {
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, command.path.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
    if (rc != 0) return vrk::err(rc);
    return starter.started(pid);
  }
  // posix_spawn can neither ask for a death signal nor keep a descriptor
  // that is close-on-exec in the caller.
  ForkPlan plan;
  plan.path = command.path.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  const std::array<const Stream*, 3> streams = {&command.stdin_from, &command.stdout_to, &command.stderr_to};
  const std::array<int, 3> pipe_ends = {-1, starter.out_write.get(), starter.err_write.get()};
  for (std::size_t i = 0; i < streams.size(); ++i) {
    switch (streams[i]->kind) {
      case Stream::Kind::Inherit: break;
      case Stream::Kind::Fd: plan.streams[i] = streams[i]->fd; break;
      case Stream::Kind::Pipe: plan.streams[i] = pipe_ends[i]; break;
      case Stream::Kind::Closed: plan.streams[i] = kClose; break;
    }
  }
  plan.keep_fds = command.keep_fds.data();
  plan.keep_count = command.keep_fds.size();
  plan.die_with_parent = command.die_with_parent;
  plan.new_process_group = command.new_process_group;
  plan.close_other_fds = command.close_other_fds;
  if (command.ignored_signals) {
    plan.ignored = command.ignored_signals->data();
    plan.ignored_count = command.ignored_signals->size();
  }
  const Result<pid_t, int> pid = vfork_child(plan);
  if (!pid) return vrk::err(pid.error());
  return starter.started(*pid);
}

int poll_timeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

int watch(const Child& child, const Watch& watch) {
  return base::watch(child.pidfd(), child.stdout_pipe(), child.stderr_pipe(), watch);
}

int watch(int end_fd, int stdout_pipe, int stderr_pipe, const Watch& watch) {
  // Entry 0 is the descriptor that tells the end, 1 and 2 the two output
  // streams, each with the sink of the same index. poll() skips entries
  // whose descriptor is negative: a stream that is not piped or has reached
  // its end.
  constexpr std::size_t kEntries = 3;
  const std::array<const std::function<void(std::string_view)>*, kEntries> sinks = {nullptr, &watch.out, &watch.err};
  std::array<pollfd, kEntries> fds = {pollfd{end_fd, POLLIN, 0}, pollfd{stdout_pipe, POLLIN, 0},
                                      pollfd{stderr_pipe, POLLIN, 0}};
  int error = 0;
  for (;;) {
    const std::optional<Clock::time_point> due = watch.due ? watch.due() : std::nullopt;
    if (due && Clock::now() >= *due) {
      if (watch.wake) watch.wake();
      continue;
    }
    if (poll(fds.data(), fds.size(), poll_timeout(due)) < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    for (std::size_t i = 1; i < kEntries; ++i) {
      if (fds[i].fd >= 0 && fds[i].revents != 0 && !read_available(fds[i].fd, *sinks[i], 16)) fds[i].fd = -1;
    }
    if (fds[0].revents != 0) break;
  }
  // Whatever the child wrote is in the pipes by now.
  for (std::size_t i = 1; i < kEntries; ++i) {
    if (fds[i].fd >= 0) read_available(fds[i].fd, *sinks[i], INT_MAX);
  }
  return error;
}

Result<int, int> run(const Command& command) {
  auto child = spawn(command);
  if (!child) return vrk::err(child.error());
  if (const int error = watch(*child, {}); error != 0) return vrk::err(error);
  return child->wait();
}

Result<int, int> wait_status(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return vrk::err(errno);
  }
  return status;
}

bool ended_within(int pidfd, std::optional<std::chrono::nanoseconds> limit) {
  std::optional<Clock::time_point> deadline;
  if (limit) deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(*limit);
  for (;;) {
    pollfd fd{pidfd, POLLIN, 0};
    const int ready = poll(&fd, 1, poll_timeout(deadline));
    if (ready > 0) return true;
    if (ready == 0) {
      if (deadline && Clock::now() >= *deadline) return false;
      continue;
    }
    if (errno != EINTR) return false;
  }
}

}  // namespace vrk::base
