// The runner keeper. Every runner is its child and it is the subreaper of
// all of them, so that whatever a runner's tree leaves behind when its
// parent dies comes back to it, as a child it "takes on". A process taken on
// belongs to the tree whose process group it is in; failing that, to the
// tree whose card its environment names; failing that, to the only tree
// there is or the one whose runner ended last. A tree's processes are then
// its runner while it lives, the processes taken on for it, and everything
// below them. Signals to a process found in /proc go through a pidfd opened
// while the process is seen to be the one found, so they never reach a later
// process given the same pid.
#include "keeper_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "keeper_wire.h"
#include "vrk/base/fd.h"
#include "vrk/base/file.h"
#include "vrk/base/os_error.h"
#include "vrk/base/proc.h"
#include "vrk/base/process.h"

namespace vrk::e2e::keeper {
namespace {

using Clock = std::chrono::steady_clock;

// Once SIGKILL went out, what is left of a tree is killed again this often,
// for a process that forked while the kill went out.
constexpr auto kKillAgain = std::chrono::milliseconds(20);

// The variable that tells a runner its card.
constexpr std::string_view kCardEntry = "VRK_CARD=";

std::int64_t cpu_ns(const rusage& usage) {
  const auto ns = [](const timeval& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_usec * 1000;
  };
  return ns(usage.ru_utime) + ns(usage.ru_stime);
}

std::int64_t own_cpu_ns() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return cpu_ns(usage);
}

// Sends a frame; the suite may have gone, which only the control socket's
// end tells.
void send_frame(int fd, const Message& message) {
  const std::string frame = encode(message);
  std::string_view rest = frame;
  while (!rest.empty()) {
    const ssize_t sent = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{fd, POLLOUT, 0};
      poll(&ready, 1, -1);
      continue;
    }
    if (sent <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Sends `signo` to the process `seen` if it is still that process: 0, or an
// errno (ESRCH once it has gone).
int signal_process(const base::ProcessStat& seen, int signo) {
  const long pidfd = syscall(SYS_pidfd_open, seen.pid, 0);
  if (pidfd < 0) return errno;
  const base::UniqueFd owned(static_cast<int>(pidfd));
  const std::optional<base::ProcessStat> now = base::process_stat(seen.pid);
  if (!now || now->start_time != seen.start_time) return ESRCH;
  return syscall(SYS_pidfd_send_signal, owned.get(), signo, nullptr, 0) == 0 ? 0 : errno;
}

// The live processes of the host at or below `roots`.
std::vector<base::ProcessStat> processes_under(const std::set<pid_t>& roots) {
  std::vector<base::ProcessStat> found;
  if (roots.empty()) return found;
  std::map<pid_t, base::ProcessStat> stats;
  std::multimap<pid_t, pid_t> children;
  for (const pid_t pid : base::all_pids()) {
    if (std::optional<base::ProcessStat> stat = base::process_stat(pid)) {
      children.emplace(stat->parent, pid);
      stats.emplace(pid, std::move(*stat));
    }
  }
  std::set<pid_t> visited;
  std::vector<pid_t> next(roots.begin(), roots.end());
  while (!next.empty()) {
    const pid_t pid = next.back();
    next.pop_back();
    if (!visited.insert(pid).second) continue;
    if (const auto stat = stats.find(pid); stat != stats.end() && stat->second.state != 'Z')
      found.push_back(stat->second);
    const auto [first, last] = children.equal_range(pid);
    for (auto child = first; child != last; ++child) next.push_back(child->second);
  }
  return found;
}

struct Tree {
  base::UniqueFd channel;
  std::array<base::UniqueFd, 3> streams;  // for the runner, until it has them
  base::UniqueFd lock;                    // held until the last process of the tree is gone
  std::string input;                      // bytes of the channel that make no frame yet
  pid_t runner = 0;                       // and its process group; 0 until started
  std::string card;                       // VRK_CARD of its environment, "" without
  bool runner_ended = false;
  int status = 0;
  std::int64_t cpu = 0;
  bool abandoned = false;  // the suite let go of it: killed, and never reported
  bool killing = false;    // SIGKILL for all of it from now on
  std::optional<Clock::time_point> kill_at;
  std::vector<Leftover> leftovers;
  // The place in `leftovers` of each, by pid and start time.
  std::map<std::pair<pid_t, std::uint64_t>, std::size_t> seen;
};

class Server {
 public:
  explicit Server(const ServerOptions& options) : grace_(options.grace), control_(options.control_fd) {}

  int run() {
    if (int rc = set_up(); rc != 0) return rc;
    while (!stopping_) {
      std::vector<pollfd> fds;
      fds.push_back(pollfd{control_.get(), POLLIN, 0});
      fds.push_back(pollfd{signals_.get(), POLLIN, 0});
      std::vector<std::uint64_t> polled;
      for (const auto& [id, tree] : trees_) {
        if (!tree.channel.valid() || tree.abandoned) continue;
        fds.push_back(pollfd{tree.channel.get(), POLLIN, 0});
        polled.push_back(id);
      }
      if (poll(fds.data(), fds.size(), base::poll_timeout(next_deadline())) < 0) {
        if (errno == EINTR) continue;
        complain("poll", errno);
        break;
      }
      if (fds[0].revents != 0) accept_launch();
      if (fds[1].revents != 0) take_signals();
      reap();
      for (std::size_t i = 0; i < polled.size(); ++i) {
        if (fds[i + 2].revents != 0) read_channel(polled[i]);
      }
      kill_overdue();
      settle_ended();
    }
    shut_down();
    return 0;
  }

 private:
  static void complain(const char* what, int code) {
    base::write_all(2, std::string("vrk-keeper: ") + what + ": " + base::os_error_text(code) + "\n");
  }

  int set_up() {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
      complain("become the runners' subreaper", errno);
      return 1;
    }
    // Its own signals come through a descriptor; the runners start with
    // every signal at its default and none blocked.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);
    sigset_t taken;
    sigemptyset(&taken);
    for (const int signo : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&taken, signo);
    if (const int rc = pthread_sigmask(SIG_BLOCK, &taken, nullptr); rc != 0) {
      complain("block signals", rc);
      return 1;
    }
    signals_.reset(signalfd(-1, &taken, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signals_.valid()) {
      complain("signalfd", errno);
      return 1;
    }
    return 0;
  }

  std::optional<Clock::time_point> next_deadline() const {
    std::optional<Clock::time_point> next;
    for (const auto& [id, tree] : trees_) {
      if (tree.kill_at && (!next || *tree.kill_at < *next)) next = tree.kill_at;
    }
    return next;
  }

  void take_signals() {
    signalfd_siginfo info{};
    while (read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo != SIGCHLD) stopping_ = true;
    }
  }

  // One launch: its channel, the runner's standard streams and the card's
  // lock, as the control message's flags say.
  void accept_launch() {
    char header[2] = {0, 0};
    iovec part{header, sizeof header};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * 5)> control{};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    const ssize_t got = recvmsg(control_.get(), &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got <= 0) {
      // The suite has gone, or let go of its keeper.
      stopping_ = true;
      return;
    }
    std::vector<base::UniqueFd> fds;
    for (cmsghdr* part_header = CMSG_FIRSTHDR(&message); part_header != nullptr;
         part_header = CMSG_NXTHDR(&message, part_header)) {
      if (part_header->cmsg_level != SOL_SOCKET || part_header->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (part_header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(part_header) + i * sizeof(int), sizeof fd);
        fds.emplace_back(fd);
      }
    }
    const auto flags = static_cast<std::uint8_t>(header[1]);
    const std::size_t wanted = 1 + static_cast<std::size_t>(std::popcount(static_cast<unsigned>(flags & 0xfU)));
    // A message that is not a launch is dropped; its channel closing tells
    // the suite.
    if (got != 2 || header[0] != 'N' || (message.msg_flags & MSG_CTRUNC) != 0 || fds.size() != wanted) return;
    Tree tree;
    std::size_t next = 0;
    tree.channel = std::move(fds[next++]);
    const std::array<std::uint8_t, 3> streams = {kHasStdin, kHasStdout, kHasStderr};
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if ((flags & streams[i]) != 0) tree.streams[i] = std::move(fds[next++]);
    }
    if ((flags & kHasLock) != 0) tree.lock = std::move(fds[next++]);
    const std::uint64_t id = next_id_++;
    trees_.emplace(id, std::move(tree));
    read_channel(id);
  }

  void read_channel(std::uint64_t id) {
    const auto found = trees_.find(id);
    if (found == trees_.end()) return;
    Tree& tree = found->second;
    std::array<char, 65536> buffer;  // NOLINT(cppcoreguidelines-pro-type-member-init): filled by recv()
    for (;;) {
      const ssize_t got = recv(tree.channel.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got > 0) {
        tree.input.append(buffer.data(), static_cast<std::size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // The suite let go of this launch: nothing of it may live on.
      let_go(id);
      return;
    }
    for (;;) {
      std::variant<Decoded, std::string> decoded = decode(tree.input);
      if (std::holds_alternative<std::string>(decoded)) {
        let_go(id);
        return;
      }
      Decoded& frame = std::get<Decoded>(decoded);
      if (!frame.message) return;
      tree.input.erase(0, frame.used);
      if (auto* request = std::get_if<Request>(&*frame.message); request != nullptr && tree.runner == 0) {
        if (!start_runner(id, std::move(*request))) return;
      } else if (auto* signal = std::get_if<Signal>(&*frame.message); signal != nullptr && tree.runner != 0) {
        signal_tree(id, signal->signo);
      }
    }
  }

  // Starts the runner of tree `id`: false when it could not start, and the
  // tree is gone.
  bool start_runner(std::uint64_t id, Request request) {
    Tree& tree = trees_.at(id);
    base::Command command{.path = request.args.front()};
    command.args.assign(request.args.begin() + 1, request.args.end());
    for (const std::string& entry : request.entries) {
      if (entry.starts_with(kCardEntry)) tree.card = entry.substr(kCardEntry.size());
    }
    command.entries = std::move(request.entries);
    const auto stream = [](const base::UniqueFd& fd) {
      return fd.valid() ? base::Stream::to(fd.get()) : base::Stream::closed();
    };
    command.stdin_from = stream(tree.streams[0]);
    command.stdout_to = stream(tree.streams[1]);
    command.stderr_to = stream(tree.streams[2]);
    if (tree.lock.valid()) command.keep_fds = {tree.lock.get()};
    command.die_with_parent = true;
    command.new_process_group = true;
    command.close_other_fds = true;
    // The keeper ignores SIGPIPE alone and catches nothing.
    command.ignored_signals = std::vector<int>{SIGPIPE};
    Result<base::Child, int> child = base::spawn(command);
    for (base::UniqueFd& stream_fd : tree.streams) stream_fd.reset();
    if (!child) {
      send_frame(tree.channel.get(), Failed{child.error()});
      trees_.erase(id);
      return false;
    }
    tree.runner = child->release();
    runners_.emplace(tree.runner, id);
    return true;
  }

  void reap() {
    for (;;) {
      int status = 0;
      rusage usage{};
      const pid_t pid = wait4(-1, &status, WNOHANG, &usage);
      if (pid < 0 && errno == EINTR) continue;
      if (pid <= 0) return;
      if (const auto runner = runners_.find(pid); runner != runners_.end()) {
        if (const auto tree = trees_.find(runner->second); tree != trees_.end()) {
          tree->second.runner_ended = true;
          tree->second.status = status;
          tree->second.cpu += cpu_ns(usage);
          last_ended_ = runner->second;
        }
        runners_.erase(runner);
      } else if (const auto taken = adopted_.find(pid); taken != adopted_.end()) {
        if (const auto tree = trees_.find(taken->second); tree != trees_.end()) tree->second.cpu += cpu_ns(usage);
        adopted_.erase(taken);
      }
    }
  }

  // Gives each child taken on since the last look to a tree; one that
  // belongs to none is killed.
  void take_on_orphans() {
    for (const pid_t pid : base::child_pids_of_single_thread(self_)) {
      if (runners_.contains(pid) || adopted_.contains(pid)) continue;
      const std::optional<base::ProcessStat> stat = base::process_stat(pid);
      if (!stat || stat->parent != self_) continue;
      const std::uint64_t owner = owner_of(*stat);
      adopted_.emplace(pid, owner);
      if (owner == 0) signal_process(*stat, SIGKILL);
    }
  }

  std::uint64_t owner_of(const base::ProcessStat& stat) const {
    std::uint64_t only = 0;
    std::size_t started = 0;
    for (const auto& [id, tree] : trees_) {
      if (tree.runner == 0) continue;
      // Only a runner not yet reaped still owns its pid: the pid of one that
      // was may be a later process's, whose own group has that number.
      if (!tree.runner_ended && stat.group == tree.runner) return id;
      ++started;
      only = id;
    }
    std::string card;
    bool has_card = false;
    // A process in the middle of an exec shows no environment for a moment.
    std::vector<std::string> environment = base::process_environment(stat.pid);
    for (int tries = 0; environment.empty() && tries < 20; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      environment = base::process_environment(stat.pid);
    }
    for (const std::string& entry : environment) {
      if (entry.starts_with(kCardEntry)) {
        card = entry.substr(kCardEntry.size());
        has_card = true;
      }
    }
    if (has_card) {
      std::uint64_t match = 0;
      std::size_t matches = 0;
      for (const auto& [id, tree] : trees_) {
        if (tree.runner != 0 && tree.card == card) {
          match = id;
          ++matches;
        }
      }
      if (matches == 1) return match;
    }
    if (started == 1) return only;
    if (trees_.contains(last_ended_)) return last_ended_;
    return started > 0 ? only : 0;
  }

  // The live processes of `tree` now.
  std::vector<base::ProcessStat> processes_of(std::uint64_t id, const Tree& tree) const {
    std::set<pid_t> roots;
    if (tree.runner != 0 && !tree.runner_ended) roots.insert(tree.runner);
    for (const auto& [pid, owner] : adopted_) {
      if (owner == id) roots.insert(pid);
    }
    return processes_under(roots);
  }

  // Sends `signo` to every process of the tree: the runner's process group
  // at once, then each process found outside it.
  void signal_tree(std::uint64_t id, int signo) {
    Tree& tree = trees_.at(id);
    if (signo == SIGKILL) tree.killing = true;
    if (tree.runner != 0 && !tree.runner_ended) kill(-tree.runner, signo);
    take_on_orphans();
    for (const base::ProcessStat& process : processes_of(id, tree)) {
      if (tree.runner_ended || process.group != tree.runner) signal_process(process, signo);
    }
    if (tree.killing && tree.runner_ended) tree.kill_at = Clock::now() + kKillAgain;
  }

  void let_go(std::uint64_t id) {
    Tree& tree = trees_.at(id);
    tree.channel.reset();
    if (tree.runner == 0) {
      trees_.erase(id);
      return;
    }
    tree.abandoned = true;
    signal_tree(id, SIGKILL);
  }

  void kill_overdue() {
    const auto now = Clock::now();
    for (auto& [id, tree] : trees_) {
      if (!tree.kill_at || *tree.kill_at > now) continue;
      tree.killing = true;
      tree.kill_at = now + kKillAgain;
      for (const base::ProcessStat& process : processes_of(id, tree)) signal_process(process, SIGKILL);
    }
  }

  // Each tree whose runner has ended: what it left is ended, SIGTERM first
  // and SIGKILL after the grace period, and once nothing of it is left its
  // end is reported.
  void settle_ended() {
    bool looked = false;
    std::vector<std::uint64_t> done;
    for (auto& [id, tree] : trees_) {
      if (!tree.runner_ended) continue;
      if (!looked) {
        take_on_orphans();
        looked = true;
      }
      const std::vector<base::ProcessStat> left = processes_of(id, tree);
      for (const base::ProcessStat& process : left) {
        const auto [place, first] =
            tree.seen.emplace(std::pair(process.pid, process.start_time), tree.leftovers.size());
        if (first) {
          tree.leftovers.push_back(Leftover{process.pid, process.name});
        } else {
          // Named as it was last seen: one caught in an exec ends as what it ran.
          tree.leftovers[place->second].name = process.name;
        }
      }
      if (!left.empty()) {
        if (!tree.kill_at) {
          const int signo = tree.killing ? SIGKILL : SIGTERM;
          for (const base::ProcessStat& process : left) signal_process(process, signo);
          tree.kill_at = Clock::now() + (tree.killing ? std::chrono::nanoseconds(kKillAgain) : grace_);
        }
        continue;
      }
      // Zombies taken on for it are reaped first, so that their time counts.
      bool unreaped = false;
      for (const auto& [pid, owner] : adopted_) unreaped = unreaped || owner == id;
      if (!unreaped) done.push_back(id);
    }
    for (const std::uint64_t id : done) finish(id);
  }

  void finish(std::uint64_t id) {
    Tree& tree = trees_.at(id);
    if (!tree.abandoned && tree.channel.valid()) {
      const std::int64_t self = own_cpu_ns();
      Ended ended{tree.runner, tree.status, tree.cpu, self - reported_self_ns_, std::move(tree.leftovers)};
      reported_self_ns_ = self;
      send_frame(tree.channel.get(), ended);
    }
    // Closing the channel and the lock file: the suite may give the card to
    // the next test.
    trees_.erase(id);
  }

  // Kills every process under the keeper and reaps it.
  void shut_down() {
    for (auto& [id, tree] : trees_) {
      if (tree.runner != 0 && !tree.runner_ended) kill(-tree.runner, SIGKILL);
    }
    for (;;) {
      reap();
      const std::vector<pid_t> children = base::child_pids_of_single_thread(self_);
      if (children.empty()) break;
      const std::set<pid_t> roots(children.begin(), children.end());
      for (const base::ProcessStat& process : processes_under(roots)) signal_process(process, SIGKILL);
      pollfd ready{signals_.get(), POLLIN, 0};
      poll(&ready, 1, static_cast<int>(kKillAgain.count()));
      take_signals();
    }
    trees_.clear();
  }

  const std::chrono::nanoseconds grace_;
  const pid_t self_ = getpid();
  const base::UniqueFd control_;
  base::UniqueFd signals_;
  std::map<std::uint64_t, Tree> trees_;
  std::map<pid_t, std::uint64_t> runners_;  // a runner not yet reaped, and its tree
  std::map<pid_t, std::uint64_t> adopted_;  // a child taken on, and its tree (0: none)
  std::uint64_t next_id_ = 1;
  std::uint64_t last_ended_ = 0;
  std::int64_t reported_self_ns_ = 0;
  bool stopping_ = false;
};

}  // namespace

int serve(const ServerOptions& options) { return Server(options).run(); }

}  // namespace vrk::e2e::keeper
