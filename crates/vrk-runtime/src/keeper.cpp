// The suite's side of the runner keeper; see vrk/runtime/keeper.h and, for
// what goes over the sockets, keeper_wire.h. The control socket is written
// under the keeper's lock, so launches of several threads reach the keeper
// one after the other; each launch's channel is its own.
#include "vrk/runtime/keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <variant>

#include "keeper_wire.h"
#include "vrk/base/file.h"

namespace vrk::e2e {
namespace {

using namespace std::chrono_literals;

// Reads from the blocking `fd` until `buffer` holds a whole frame: the
// message, or ECHILD when the keeper closed the channel or said something
// that is not a frame, or the errno of a failed read.
Result<keeper::Message, int> read_frame(int fd, std::string& buffer) {
  for (;;) {
    std::variant<keeper::Decoded, std::string> decoded = keeper::decode(buffer);
    if (std::holds_alternative<std::string>(decoded)) return vrk::err(ECHILD);
    keeper::Decoded& frame = std::get<keeper::Decoded>(decoded);
    if (frame.message) {
      buffer.erase(0, frame.used);
      return std::move(*frame.message);
    }
    std::array<char, 4096> chunk;  // NOLINT(cppcoreguidelines-pro-type-member-init): filled by recv()
    const ssize_t got = recv(fd, chunk.data(), chunk.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return vrk::err(errno);
    if (got == 0) return vrk::err(ECHILD);
    buffer.append(chunk.data(), static_cast<std::size_t>(got));
  }
}

// Sends the whole of `bytes` on the socket `fd`: 0, or an errno.
int send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return errno;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return 0;
}

// This process's own descriptor `fd`, when it is open.
bool is_open(int fd) { return fcntl(fd, F_GETFD) >= 0; }

}  // namespace

int KeptRunner::signal(int signo) const {
  if (end_) return EPIPE;
  const std::string frame = keeper::encode(keeper::Signal{signo});
  const ssize_t sent = send(channel_.get(), frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent < 0) return errno;
  return sent == static_cast<ssize_t>(frame.size()) ? 0 : EAGAIN;
}

bool KeptRunner::ended_within(std::optional<std::chrono::nanoseconds> limit) const {
  // The channel alone, which stays readable once the keeper has said its
  // last: safe beside a wait() on another thread.
  return base::ended_within(channel_.get(), limit);
}

Result<TreeEnd, int> KeptRunner::wait() {
  if (end_) return *end_;
  Result<keeper::Message, int> message = read_frame(channel_.get(), input_);
  if (!message) {
    end_ = vrk::err(message.error());
  } else if (auto* ended = std::get_if<keeper::Ended>(&*message)) {
    end_ = TreeEnd{ended->pid, ended->status, std::chrono::nanoseconds(ended->runner_cpu_ns + ended->keeper_cpu_ns),
                   std::move(ended->leftovers)};
  } else if (const auto* failed = std::get_if<keeper::Failed>(&*message)) {
    end_ = vrk::err(failed->error);
  } else {
    end_ = vrk::err(ECHILD);
  }
  return *end_;
}

Keeper::Keeper(std::string program, std::chrono::nanoseconds grace) : program_(std::move(program)), grace_(grace) {}

Keeper::~Keeper() { close(); }

int Keeper::ensure_running() {
  if (process_ && control_.valid() && !process_->ended_within(0ns)) return 0;
  // A keeper that has gone is reaped; the channels of its trees closed with
  // it.
  control_.reset();
  if (process_) (void)process_->wait();
  process_.reset();
  std::array<int, 2> ends{};
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends.data()) != 0) return errno;
  base::UniqueFd ours(ends[0]);
  const base::UniqueFd theirs(ends[1]);
  const base::UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null.valid()) return errno;
  base::Command command{.path = program_, .args = {std::to_string(theirs.get()), std::to_string(grace_.count())}};
  // It reads no variable: each runner's environment comes with its launch.
  command.entries = std::vector<std::string>{};
  command.stdin_from = base::Stream::to(null.get());
  command.stdout_to = base::Stream::to(null.get());
  command.keep_fds = {theirs.get()};
  // Out of the suite's process group, so that a signal a terminal or a
  // supervisor sends the group reaches the suite, which forwards it to its
  // runners, and not the keeper, which would cut their grace short.
  command.new_process_group = true;
  command.close_other_fds = true;
  Result<base::Child, int> child = base::spawn(command);
  if (!child) return child.error();
  process_ = std::move(*child);
  control_ = std::move(ours);
  return 0;
}

Result<KeptRunner, StartFailure> Keeper::start(const base::Command& command) {
  if (command.keep_fds.size() > 1 || command.stdin_from.kind == base::Stream::Kind::Pipe) {
    return vrk::err(StartFailure{EINVAL, false});
  }
  KeptRunner runner;
  std::array<int, 2> ends{};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) return vrk::err(StartFailure{errno, false});
  runner.channel_.reset(ends[0]);
  base::UniqueFd far_end(ends[1]);

  // The runner's standard streams, as descriptors of this process.
  std::uint8_t flags = 0;
  std::vector<int> fds{far_end.get()};
  std::array<base::UniqueFd, 3> write_ends;
  const std::array<const base::Stream*, 3> streams = {&command.stdin_from, &command.stdout_to, &command.stderr_to};
  const std::array<std::uint8_t, 3> bits = {keeper::kHasStdin, keeper::kHasStdout, keeper::kHasStderr};
  const std::array<base::UniqueFd*, 2> read_ends = {&runner.stdout_, &runner.stderr_};
  for (std::size_t i = 0; i < streams.size(); ++i) {
    int fd = -1;
    switch (streams[i]->kind) {
      case base::Stream::Kind::Inherit: fd = is_open(static_cast<int>(i)) ? static_cast<int>(i) : -1; break;
      case base::Stream::Kind::Fd: fd = streams[i]->fd; break;
      case base::Stream::Kind::Closed: break;
      case base::Stream::Kind::Pipe: {
        auto pipe = base::output_pipe();
        if (!pipe) return vrk::err(StartFailure{pipe.error(), false});
        *read_ends[i - 1] = std::move(pipe->first);
        write_ends[i] = std::move(pipe->second);
        fd = write_ends[i].get();
        break;
      }
    }
    if (fd < 0) continue;
    flags |= bits[i];
    fds.push_back(fd);
  }
  if (!command.keep_fds.empty()) {
    flags |= keeper::kHasLock;
    fds.push_back(command.keep_fds.front());
  }

  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const int code = ensure_running(); code != 0) return vrk::err(StartFailure{code, true});
    std::array<char, 2> header = {'N', static_cast<char>(flags)};
    iovec part{header.data(), header.size()};
    std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(rights), fds.data(), sizeof(int) * fds.size());
    while (sendmsg(control_.get(), &message, MSG_NOSIGNAL) < 0) {
      if (errno != EINTR) return vrk::err(StartFailure{errno, true});
    }
  }
  // The keeper has its copies; the runner's pipes must end when its tree
  // has closed them.
  far_end.reset();
  for (base::UniqueFd& write_end : write_ends) write_end.reset();

  std::vector<std::string> args{command.path};
  args.insert(args.end(), command.args.begin(), command.args.end());
  const std::string request = keeper::encode(keeper::Request{std::move(args), base::environment_block(command)});
  if (const int code = send_all(runner.channel_.get(), request); code != 0) return vrk::err(StartFailure{code, true});
  // Whether it started is told with its end.
  return runner;
}

void Keeper::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Its control socket closing tells the keeper to kill every tree and go.
  control_.reset();
  if (process_) (void)process_->wait();
  process_.reset();
}

}  // namespace vrk::e2e
