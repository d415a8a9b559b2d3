// keeper --until-closed FD --log FILE PROGRAM [ARGS...]: keeps one daemon of
// a test's cluster and stops it, and everything it left, when the test is
// done with it or gone.
//
// The keeper starts PROGRAM with its output in FILE and waits for the pipe
// FD, whose write end only the test holds, to close: the test closes it,
// or the test's end does, however the test ends (SIGKILL included). Then
// the daemon gets SIGTERM, and SIGKILL 10 seconds later. The keeper is a
// subreaper, so what the daemon started and left (slurmd's step daemons,
// the jobs' processes) becomes its child: each gets SIGKILL and is reaped,
// by its own pid, which no other process can have while unreaped. Exit
// status 0 once a stop asked for is done; 1 when the daemon ended first,
// by itself (the reason is in FILE); 2 for a usage error or a daemon that
// could not be started.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vrk/base/fd.h"
#include "vrk/base/file.h"
#include "vrk/base/number.h"
#include "vrk/base/os_error.h"
#include "vrk/base/process.h"
#include "vrk/testing/processes.h"

namespace {

using namespace std::chrono_literals;

void note(int log, const std::string& line) { vrk::base::write_all(log, "keeper: " + line + "\n"); }

// Whether the pipe `fd` has been closed at its other end, waiting while the
// daemon lives; false when the daemon ended first.
bool wait_for_close(int fd, const vrk::base::Child& daemon) {
  pollfd watched[2] = {{fd, POLLIN, 0}, {daemon.pidfd(), POLLIN, 0}};
  while (true) {
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return true;  // nothing left to wait with: stop
    }
    if (watched[0].revents != 0) {
      char bytes[64];
      const ssize_t got = ::read(fd, bytes, sizeof bytes);
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
    if (watched[1].revents != 0) return false;
  }
}

std::string status_text(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

// Kills and reaps every child this subreaper has, until none is left.
void sweep(int log) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    const std::vector<vrk::testing::ProcessStat> children = vrk::testing::children_of(::getpid());
    if (children.empty()) return;
    for (const vrk::testing::ProcessStat& child : children) {
      if (child.state != 'Z') {
        note(log, "killing " + child.name + " (" + std::to_string(child.pid) + "), left by the daemon");
        ::kill(child.pid, SIGKILL);
      }
    }
    int status = 0;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
    std::this_thread::sleep_for(10ms);
  }
  note(log, "children still there after 20 s");
}

int run(const std::vector<std::string_view>& args) {
  if (args.size() < 5 || args[0] != "--until-closed" || args[2] != "--log") {
    vrk::base::write_all(2, "usage: keeper --until-closed FD --log FILE PROGRAM [ARGS...]\n");
    return 2;
  }
  const auto fd = vrk::base::parse_u64(args[1]);
  if (!fd || *fd > 1024) {
    vrk::base::write_all(2, "keeper: --until-closed needs a descriptor\n");
    return 2;
  }
  const int until_closed = static_cast<int>(*fd);
  ::fcntl(until_closed, F_SETFD, FD_CLOEXEC);
  const vrk::base::UniqueFd log(
      ::open(std::string(args[3]).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644));
  if (!log.valid()) {
    vrk::base::write_all(2, "keeper: open " + std::string(args[3]) + ": " + vrk::base::os_error_text(errno) + "\n");
    return 2;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    note(log.get(), "cannot become a subreaper: " + vrk::base::os_error_text(errno));
    return 2;
  }
  vrk::base::Command command{.path = std::string(args[4]),
                             .stdout_to = vrk::base::Stream::to(log.get()),
                             .stderr_to = vrk::base::Stream::to(log.get())};
  for (std::size_t at = 5; at < args.size(); ++at) command.args.emplace_back(args[at]);
  auto daemon = vrk::base::spawn(command);
  if (!daemon) {
    note(log.get(), "cannot start " + command.path + ": " + vrk::base::os_error_text(daemon.error()));
    return 2;
  }
  note(log.get(), "started " + command.path + " (" + std::to_string(daemon->pid()) + ")");

  const bool asked = wait_for_close(until_closed, *daemon);
  if (asked) {
    daemon->signal(SIGTERM);
    if (!daemon->ended_within(10s)) {
      note(log.get(), command.path + " still there 10 s after SIGTERM: SIGKILL");
      daemon->signal(SIGKILL);
    }
  }
  const auto status = daemon->wait();
  note(log.get(), command.path + " ended: " + (status ? status_text(*status) : "not reaped"));
  sweep(log.get());
  return asked ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string_view>(argv + 1, argv + argc));
  } catch (const std::exception& error) {
    vrk::base::write_all(2, std::string("keeper: ") + error.what() + "\n");
    return 2;
  }
}
