// Pipes, pidfd and the watch over a running runner; see runner_process.h.
#include "runner_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>

namespace vrk::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// poll()'s timeout until `deadline`, rounded up so that the wake-up is never
// early; -1 without a deadline.
int poll_timeout(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Reads what `fd` holds now into `lines`. Returns false at the end of the
// stream (or on an error, which ends it as well), true when it would block.
// At most `rounds` reads, so that a busy writer cannot hold off the deadline.
bool read_available(int fd, LineSplitter& lines, int rounds) {
  char buffer[65536];
  while (rounds-- > 0) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      lines.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
  return true;
}

}  // namespace

void LineSplitter::feed(std::string_view bytes) {
  const std::size_t last = bytes.rfind('\n');
  if (last == std::string_view::npos) {
    partial_.append(bytes);
    return;
  }
  if (partial_.empty()) {
    sink_(bytes.substr(0, last + 1));
  } else {
    partial_.append(bytes.substr(0, last + 1));
    sink_(partial_);
    partial_.clear();
  }
  partial_.append(bytes.substr(last + 1));
}

void LineSplitter::finish() {
  if (partial_.empty()) return;
  sink_(partial_);
  partial_.clear();
}

Result<OutputPipe, int> open_output_pipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return vrk::err(errno);
  OutputPipe pipe{base::UniqueFd(ends[0]), base::UniqueFd(ends[1])};
  const int flags = fcntl(pipe.read.get(), F_GETFL);
  if (flags < 0 || fcntl(pipe.read.get(), F_SETFL, flags | O_NONBLOCK) != 0) return vrk::err(errno);
  return pipe;
}

Result<base::UniqueFd, int> open_pidfd(pid_t pid) {
  const long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return vrk::err(errno);
  return base::UniqueFd(static_cast<int>(fd));
}

Watched watch_runner(const Watch& watch) {
  LineSplitter out(watch.output);
  LineSplitter err(watch.output);
  // Entry 0 is the runner's pidfd, 1 and 2 its two output streams, each
  // with the splitter of the same index.
  constexpr std::size_t kEntries = 3;
  const std::array<LineSplitter*, kEntries> splitters = {nullptr, &out, &err};
  // poll() skips entries whose descriptor is negative: a stream at its end.
  std::array<pollfd, kEntries> fds = {pollfd{watch.pidfd, POLLIN, 0}, pollfd{watch.stdout_fd, POLLIN, 0},
                                      pollfd{watch.stderr_fd, POLLIN, 0}};
  std::optional<Clock::time_point> next = watch.deadline;
  Watched watched;
  for (;;) {
    if (poll(fds.data(), fds.size(), poll_timeout(next)) < 0) {
      if (errno == EINTR) continue;
      watched.error = errno;
      break;
    }
    for (std::size_t i = 1; i < kEntries; ++i) {
      if (fds[i].fd >= 0 && fds[i].revents != 0 && !read_available(fds[i].fd, *splitters[i], 16)) fds[i].fd = -1;
    }
    if (fds[0].revents != 0) break;
    if (next && Clock::now() >= *next) {
      if (!watched.timed_out) {
        watched.timed_out = true;
        watch.signal(SIGTERM);
        next = Clock::now() + watch.kill_after;
      } else {
        watch.signal(SIGKILL);
        next.reset();
      }
    }
  }
  // Whatever the runner wrote is in the pipes by now.
  for (std::size_t i = 1; i < kEntries; ++i) {
    if (fds[i].fd >= 0) read_available(fds[i].fd, *splitters[i], INT_MAX);
  }
  out.finish();
  err.finish();
  return watched;
}

std::string shell_quote(std::string_view text) {
  constexpr std::string_view kPlain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@%+=:,./-";
  if (!text.empty() && text.find_first_not_of(kPlain) == std::string_view::npos) return std::string(text);
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string reproduce_line(std::span<const EnvPair> environment, std::string_view path) {
  std::string line = "reproduce:";
  for (const EnvPair& pair : environment)
    line.append(" ").append(pair.name).append("=").append(shell_quote(pair.value));
  line.append(" ").append(shell_quote(path)).append("\n");
  return line;
}

}  // namespace vrk::e2e
