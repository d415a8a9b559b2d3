// The test's cluster: its configuration written into a scratch folder, its
// daemons started through keepers and stopped by them.
#include "cluster.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vrk/base/file.h"
#include "vrk/testing/text.h"

namespace vrk::slurm::testing {
namespace {

using namespace std::chrono_literals;
using vrk::testing::EnvChanges;
using vrk::testing::file_text;
using vrk::testing::lines_of;
using vrk::testing::Ran;
using vrk::testing::run_program;
using vrk::testing::write_file;
namespace fs = std::filesystem;

// Where Debian puts the daemons and the clients.
std::string program_path(const std::string& name) {
  // Looks in fixed folders instead of PATH, which often lacks the sbin folders for ordinary users.
  // The first match wins.
  for (const char* folder : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string path = std::string(folder) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  throw std::runtime_error(name + " is not installed: `make test-slurm` installs Slurm and munge");
}

// `count` ports on 127.0.0.1 that nothing listens on, below the range the
// kernel hands out to outgoing connections (Slurm's clients make many), so
// that none is taken between now and the daemons' start.
std::vector<int> free_ports(int count) {
  // Mixes the process id with the clock, so that test programs started together draw different
  // ports.
  std::mt19937 draw(static_cast<unsigned>(::getpid()) ^
                    static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::vector<int> ports;
  // Keeps the chosen ports bound until the function returns. A port drawn twice then fails its
  // second bind and is passed over, so the result has no duplicates. The sockets never listened or
  // connected, so closing them frees the ports for the daemons.
  std::vector<base::UniqueFd> held;
  for (int attempt = 0; attempt < 2000 && static_cast<int>(ports.size()) < count; ++attempt) {
    // Draws from 20000 to 31999, below 32768, where Linux's range for outgoing connections starts
    // by default.
    const int port = 20000 + static_cast<int>(draw() % 12000);
    base::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) throw std::runtime_error("socket() failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) continue;
    ports.push_back(port);
    held.push_back(std::move(socket));
  }
  if (static_cast<int>(ports.size()) < count) throw std::runtime_error("no free ports on 127.0.0.1");
  return ports;
}

std::string short_host_name() {
  char name[256] = {};
  // Leaves the last byte of the buffer zero, since gethostname need not end a name that it cuts
  // short.
  if (::gethostname(name, sizeof name - 1) != 0) throw std::runtime_error("gethostname() failed");
  std::string host = name;
  // Cuts at the first dot; without one, find gives npos and the whole name is kept.
  return host.substr(0, host.find('.'));
}

// The lines of the tree's slurm.conf that are settings, not comments: what
// the shipped configuration asks of every cluster that runs the suite.
std::string shipped_settings(const std::string& tree) {
  std::string settings;
  for (const std::string& line : lines_of(file_text(tree + "/share/vrk/slurm/slurm.conf"))) {
    if (!line.empty() && line[0] != '#') settings += line + "\n";
  }
  return settings;
}

// Gives an empty text for a file that does not exist, as happens when a daemon never got as far as
// starting.
std::string tail(const std::string& path, std::size_t lines) {
  std::error_code missing;
  if (!fs::exists(path, missing)) return "";
  const std::vector<std::string> all = lines_of(file_text(path));
  std::string text = "==> " + path + " <==\n";
  // With 40 lines and a limit of 30 it starts at line index 10. The comparison comes first because
  // the unsigned difference would wrap for a shorter file.
  for (std::size_t at = all.size() > lines ? all.size() - lines : 0; at < all.size(); ++at) text += all[at] + "\n";
  return text;
}

}  // namespace

// Lays out the folders, key and configuration, then starts munged, the controller and the nodes,
// and returns once all the nodes are idle. It takes one port for the controller and one for each
// node.
Cluster::Cluster(ClusterOptions options)
    : options_(std::move(options)), scratch_("vrk-slurm"), host_(short_host_name()), ports_(free_ports(1 + kNodes)) {
  if (::geteuid() != 0) throw std::runtime_error("the cluster's slurmd starts jobs as their users: run as root");
  // Unique on the machine: the scratch folder's own name.
  name_ = "vrk" + fs::path(folder()).filename().string().substr(std::string("vrk-slurm-").size());
  for (char& c : name_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Linux has 108 bytes for a socket's path, the ending zero included, so 100 characters stay
  // within it.
  if (path("socket/munge.socket").size() > 100) {
    throw std::runtime_error("the scratch folder " + folder() + " is too deep for a socket path: set TMPDIR shorter");
  }
  // munged wants its socket's folder open to all, its key's to no one else.
  ::chmod(folder().c_str(), 0755);
  for (const char* sub : {"etc", "munge", "socket", "state", "log", "jobs", "results"})
    fs::create_directories(path(sub));
  ::chmod(path("munge").c_str(), 0700);
  for (int index = 0; index < kNodes; ++index) {
    const std::string node_folder = path("nodes/" + node(index));
    for (const char* sub : {"dev", "sim-cards", "locks", "tmp"}) fs::create_directories(node_folder + "/" + sub);
    fs::create_directories(path("spool/" + node(index)));
    // Empty plain files take the place of the card devices. They have to sit at the paths that
    // write_configuration puts into gres.conf.
    for (int card = 0; card < kCards; ++card) write_file(node_folder + "/dev/card" + std::to_string(card), "");
  }
  std::string key(1024, '\0');
  std::random_device random;
  for (char& byte : key) byte = static_cast<char>(random());
  // The folder was set to 0700 above, so other users cannot reach the key in the moment before its
  // own mode is set.
  write_file(path("munge/munge.key"), key);
  ::chmod(path("munge/munge.key").c_str(), 0400);
  // Must come before the first daemon, as each keeper is started with SLURM_CONF pointing at the
  // file written here.
  write_configuration();

  // The destructor does not run for an object whose constructor throws, so the daemons started so
  // far have to be stopped here by hand. The logs are read before that, which keeps the lines of
  // the shutdown from pushing the cause out of their tails.
  try {
    // munged goes first because the configuration has Slurm's daemons and clients authenticate
    // through its socket.
    munged_ = keep(path("log/munged.out"), program_path("munged"),
                   {"--foreground", "--socket=" + path("socket/munge.socket"), "--key-file=" + path("munge/munge.key"),
                    "--log-file=" + path("munge/munged.log"), "--pid-file=" + path("munge/munged.pid"),
                    "--seed-file=" + path("munge/munged.seed")});
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(path("socket/munge.socket"))) {
      // A wait of zero only asks whether the keeper has ended already, so a munged that dies at
      // once is noticed without sitting out the 20 seconds.
      if (std::chrono::steady_clock::now() > until || munged_->keeper.ended_within(0ns)) {
        throw std::runtime_error("munged did not start");
      }
      std::this_thread::sleep_for(20ms);
    }
    start_controller(true);
    for (int index = 0; index < kNodes; ++index) start_node(node(index));
    wait_for_nodes("idle");
  } catch (const std::exception& error) {
    const std::string logged = logs();
    stop_all();
    throw std::runtime_error(std::string(error.what()) + "\n" + logged);
  }
}

Cluster::~Cluster() { stop_all(); }

// Writes the three files the daemons work from: slurm.conf, gres.conf and the task prolog. Slurm
// replaces %n by the node's name, which gives the slurmd processes on this one machine separate
// spool folders, pid files and logs.
void Cluster::write_configuration() const {
  std::string conf =
      "ClusterName=" + name_ + "\nSlurmctldHost=" + host_ + "(127.0.0.1)\nSlurmctldPort=" + std::to_string(ports_[0]) +
      "\nSlurmUser=root\nSlurmdUser=root\nAuthType=auth/munge\nCredType=cred/munge\nAuthInfo=socket=" +
      path("socket/munge.socket") + "\nStateSaveLocation=" + path("state") + "\nSlurmdSpoolDir=" + path("spool") +
      "/%n\nSlurmctldPidFile=" + path("state/slurmctld.pid") + "\nSlurmdPidFile=" + path("spool") +
      "/%n/slurmd.pid\nSlurmctldLogFile=" + path("log/slurmctld.log") + "\nSlurmdLogFile=" + path("log") +
      "/slurmd-%n.log\n"
      // No cgroups and no systemd: a scratch cluster in a container.
      "ProctrackType=proctrack/pgid\nTaskPlugin=task/none\nMpiDefault=none\n"
      "JobAcctGatherType=jobacct_gather/none\nAccountingStorageType=accounting_storage/none\n"
      "JobCompType=jobcomp/none\n"
      // Nodes as configured here, whatever this machine has; first come,
      // first served.
      "SlurmdParameters=config_overrides\nSchedulerType=sched/builtin\nReturnToService=2\nMinJobAge=600\n"
      "KillWait=5\nTaskProlog=" +
      path("etc/task-prolog") + "\n" + shipped_settings(options_.tree);
  std::string gres;
  // Every node has the same host name and address, so the port is what tells them apart. ports_[0]
  // is the controller's, hence the 1 + index.
  for (int index = 0; index < kNodes; ++index) {
    // More cores than cards, so that the cards are what limits the jobs.
    conf += "NodeName=" + node(index) + " NodeHostname=" + host_ +
            " NodeAddr=127.0.0.1 Port=" + std::to_string(ports_[1 + index]) +
            " CPUs=8 Gres=card:" + std::to_string(kCards) + " State=UNKNOWN\n";
    for (int card = 0; card < kCards; ++card) {
      gres += "NodeName=" + node(index) + " Name=card File=" + path("nodes/" + node(index) + "/dev/card") +
              std::to_string(card) + "\n";
    }
  }
  conf += "PartitionName=all Nodes=ALL Default=YES MaxTime=INFINITE State=UP\n";
  write_file(path("etc/slurm.conf"), conf);
  write_file(path("etc/gres.conf"), gres);

  // Four nodes on one machine: what is a host's own on a real node is each
  // node's own folder here.
  std::string fault = "any:delay=" + std::to_string(options_.launch_delay_ms);
  // The script's output is read by Slurm: its export lines become the task's environment. $node
  // sits in double quotes and is filled in when the script runs, so each node gets its own
  // folders, while {card} is left as it stands.
  std::string prolog = "#!/bin/sh\nnode=" + path("nodes") + "/$SLURMD_NODENAME\n" +
                       "echo \"export VRK_SIM_CARDS_DIR=$node/sim-cards\"\n"
                       "echo \"export VRK_DEVICE_LOCK=$node/locks/card-{card}.lock\"\n"
                       "echo \"export TMPDIR=$node/tmp\"\n";
  if (options_.sick_node) {
    // The sick node gets its own fault and the delay, joined by a semicolon. The single quotes
    // keep the shell from ending the command at that semicolon.
    prolog += "if [ \"$SLURMD_NODENAME\" = " + *options_.sick_node +
              " ]; then\n  echo 'export VRK_SIM_FAULT=" + options_.sick_fault + ";" + fault +
              "'\nelse\n  echo 'export VRK_SIM_FAULT=" + fault + "'\nfi\n";
  } else {
    prolog += "echo 'export VRK_SIM_FAULT=" + fault + "'\n";
  }
  // Holds each task back before it starts, in tenths of a second: 1250 ms gives `sleep 1.2`, and
  // anything under 100 ms gives `sleep 0.0`.
  prolog +=
      "sleep " + std::to_string(options_.hold_ms / 1000) + "." + std::to_string(options_.hold_ms % 1000 / 100) + "\n";
  write_file(path("etc/task-prolog"), prolog);
  ::chmod(path("etc/task-prolog").c_str(), 0755);
}

// Starts a daemon under a keeper that holds the read end of a pipe, while the caller holds the
// write end. The kernel closes that end even if the test program is killed, so the keeper learns
// of it in any case. O_CLOEXEC matters: a write end inherited by another child would hold the pipe
// open after this process had closed its own.
Cluster::Kept Cluster::keep(const std::string& log, const std::string& program, std::vector<std::string> args) const {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2() failed");
  base::UniqueFd read_end(ends[0]);
  base::UniqueFd write_end(ends[1]);
  // The keeper's own options and the program go in front of the daemon's arguments.
  args.insert(args.begin(), {"--until-closed", std::to_string(read_end.get()), "--log", log, program});
  // keep_fds names the read end because its close-on-exec flag would otherwise shut it in the
  // keeper, which is told to watch that very number.
  auto keeper = base::spawn({.path = VRK_KEEPER,
                             .args = std::move(args),
                             .set = {{"SLURM_CONF", path("etc/slurm.conf")}, {"VRK_SLURM_TEST_CLUSTER", folder()}},
                             .keep_fds = {read_end.get()}});
  if (!keeper) throw std::runtime_error("cannot start the keeper of " + program);
  return Kept{std::move(keeper).value(), std::move(write_end)};
}

// Closing the write end is the request to stop. The keeper gets 60 seconds to end its daemon
// before it is killed, and the wait at the end covers both cases.
void Cluster::stop(Kept& kept) {
  kept.until_closed.reset();
  if (!kept.keeper.reaped() && !kept.keeper.ended_within(60s)) kept.keeper.signal(SIGKILL);
  (void)kept.keeper.wait();
}

// With fresh set, -c makes slurmctld drop any saved state; a restart leaves it out so that the
// jobs known before are recovered. -D keeps the daemon in the foreground, as a child its keeper
// can follow.
void Cluster::start_controller(bool fresh) {
  std::vector<std::string> args{"-D", "-f", path("etc/slurm.conf")};
  if (fresh) args.emplace_back("-c");
  controller_ = keep(path("log/slurmctld.out"), program_path("slurmctld"), std::move(args));
  const auto until = std::chrono::steady_clock::now() + 30s;
  // Polls until the controller answers, since the nodes and clients that come next need it.
  while (client("scontrol", {"ping"}).out.find("is UP") == std::string::npos) {
    if (std::chrono::steady_clock::now() > until || controller_->keeper.ended_within(0ns)) {
      throw std::runtime_error("slurmctld did not come up");
    }
    std::this_thread::sleep_for(100ms);
  }
}

// Does not wait for the node to register; wait_for_nodes does that. insert_or_assign lets
// restart_node replace the entry of the daemon it has stopped.
void Cluster::start_node(const std::string& name) {
  nodes_.insert_or_assign(name, keep(path("log/slurmd-" + name + ".out"), program_path("slurmd"),
                                     {"-D", "-f", path("etc/slurm.conf"), "-N", name}));
}

void Cluster::restart_node(const std::string& name) {
  // The old slurmd has to be gone first, because the new one uses the same port and spool folder.
  // A name that was never started makes at() throw.
  stop(nodes_.at(name));
  start_node(name);
}

void Cluster::restart_controller() {
  stop(*controller_);
  start_controller(false);
}

// Asks sinfo every 200 ms until all kNodes nodes show the state, and throws with its last answer
// and the logs when the limit passes.
void Cluster::wait_for_nodes(const std::string& state, std::chrono::seconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string shown;
  while (std::chrono::steady_clock::now() < until) {
    shown = client("sinfo", {"-h", "-N", "-o", "%N %t"}).out;
    int in_state = 0;
    for (const std::string& line : lines_of(shown)) {
      // Lines read like `n1 idle`. The match must reach the end of the line, so `idle*`, which
      // sinfo shows for a node that does not respond, is not counted as idle.
      if (line.size() > state.size() && line.ends_with(" " + state)) ++in_state;
    }
    if (in_state == kNodes) return;
    std::this_thread::sleep_for(200ms);
  }
  throw std::runtime_error("the nodes are not all " + state + ":\n" + shown + logs());
}

Ran Cluster::client(const std::string& program, std::vector<std::string> args, EnvChanges env) const {
  // Directs the client to this cluster and not to one the machine itself may be configured for.
  env.emplace("SLURM_CONF", path("etc/slurm.conf"));
  return run_program({.path = program_path(program),
                      .args = std::move(args),
                      .env = std::move(env),
                      .give_up = std::chrono::minutes(3)});
}

std::string Cluster::client_ok(const std::string& program, std::vector<std::string> args, EnvChanges env) const {
  // Put together before args is moved into the call, as the error message still needs the words of
  // the command.
  std::string line = program;
  for (const std::string& arg : args) line += " " + arg;
  const Ran ran = client(program, std::move(args), std::move(env));
  if (ran.exit_code() != 0) {
    throw std::runtime_error(line + " failed (" + std::to_string(ran.status) + "):\n" + ran.out + ran.err);
  }
  return ran.out;
}

// Meant for error messages, hence only the ends of the files; those that do not exist add nothing.
std::string Cluster::logs() const {
  std::string text;
  for (const std::string name : {"munged.out", "slurmctld.out", "slurmctld.log"}) text += tail(path("log/" + name), 30);
  for (int index = 0; index < kNodes; ++index) {
    text += tail(path("log/slurmd-" + node(index) + ".out"), 10);
    text += tail(path("log/slurmd-" + node(index) + ".log"), 15);
  }
  return text;
}

// Stops in the reverse of the starting order, so that the controller and munged are still there
// while the nodes shut down. It copes with a cluster that is only partly started, and clearing
// each entry leaves a second call nothing to do. The catch is needed because an exception leaving
// a noexcept function would end the test program.
void Cluster::stop_all() noexcept {
  try {
    for (auto& [name, kept] : nodes_) stop(kept);
    nodes_.clear();
    if (controller_) stop(*controller_);
    controller_.reset();
    if (munged_) stop(*munged_);
    munged_.reset();
  } catch (...) {
    // A keeper that cannot be waited for is killed with its Child.
  }
}

}  // namespace vrk::slurm::testing
