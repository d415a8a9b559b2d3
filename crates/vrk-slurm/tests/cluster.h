// A live Slurm cluster for one test, on this machine: munged, slurmctld and
// four slurmd nodes n1..n4 with four cards each, from Debian's packages, in
// a scratch folder of its own with ports of its own on 127.0.0.1, so that
// clusters of several tests run side by side. Each daemon is held by a
// keeper (keeper.cpp) that stops it, and all it left, by pid when the
// cluster is destroyed or the test process is gone. What is a host's own on
// a real node (the simulated cards' claims, the card locks, TMPDIR) is each
// node's own here, given by a task prolog of the test's. Run as root. One
// thread uses a cluster.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vrk/base/fd.h"
#include "vrk/base/process.h"
#include "vrk/testing/program.h"
#include "vrk/testing/scratch_folder.h"

namespace vrk::slurm::testing {

struct ClusterOptions {
  // The installed relocatable tree whose share/vrk/slurm/slurm.conf lines
  // the cluster's slurm.conf takes.
  std::string tree;
  // VRK_SIM_FAULT on the given node only, before the delay every launch has.
  std::optional<std::string> sick_node{};
  std::string sick_fault{};
  // How long every launch of the simulated card waits, holding its card, so
  // that tasks on different cards of a node overlap and two on one card
  // would meet.
  int launch_delay_ms = 1000;
  // How long the test's task prolog holds each task before it runs.
  int hold_ms = 1000;
};

class Cluster {
 public:
  static constexpr int kNodes = 4;
  static constexpr int kCards = 4;

  // Starts the daemons and waits until the four nodes are idle; throws
  // std::runtime_error, with the daemons' logs, when they do not get there.
  explicit Cluster(ClusterOptions options);
  // Stops every daemon, slurmd's first.
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;
  Cluster(Cluster&&) = delete;
  Cluster& operator=(Cluster&&) = delete;

  const std::string& folder() const { return scratch_.path(); }
  std::string path(const std::string& name) const { return scratch_ / name; }
  // A node's name, n1..n4, by index from 0.
  static std::string node(int index) { return "n" + std::to_string(index + 1); }

  // Runs the Slurm client `program` (sbatch, squeue, ...) on this cluster.
  vrk::testing::Ran client(const std::string& program, std::vector<std::string> args,
                           vrk::testing::EnvChanges env = {}) const;
  // The same, throwing std::runtime_error with what it wrote unless it
  // exits 0; its standard output.
  std::string client_ok(const std::string& program, std::vector<std::string> args,
                        vrk::testing::EnvChanges env = {}) const;

  // Stops node `name`'s slurmd, or slurmctld, and starts it again.
  void restart_node(const std::string& name);
  void restart_controller();
  // Waits until `sinfo` shows every node in `state` (idle, ...); throws
  // with the logs after `limit`.
  void wait_for_nodes(const std::string& state, std::chrono::seconds limit = std::chrono::seconds(60)) const;

  // The last lines of every daemon's log, for a failure message.
  std::string logs() const;

 private:
  // A daemon and the keeper that holds it: closing `until_closed` stops it.
  struct Kept {
    base::Child keeper;
    base::UniqueFd until_closed;
  };

  Kept keep(const std::string& log, const std::string& program, std::vector<std::string> args) const;
  static void stop(Kept& kept);
  void write_configuration() const;
  void start_controller(bool fresh);
  void start_node(const std::string& name);
  void stop_all() noexcept;

  ClusterOptions options_;
  vrk::testing::ScratchFolder scratch_;
  std::string name_;
  std::string host_;
  std::vector<int> ports_;  // the controller's, then each node's
  std::optional<Kept> munged_;
  std::optional<Kept> controller_;
  std::map<std::string, Kept> nodes_;
};

}  // namespace vrk::slurm::testing
