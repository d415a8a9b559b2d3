// The relocatable tree's suite as a Slurm job array on a live cluster of
// four nodes with four cards each (cluster.h), run as share/vrk/slurm/ says:
// the sharded job, the gathering job after it, a job with no card, a card
// taken out of service. Label `slurm`: `make test-slurm` runs these.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cluster.h"
#include "vrk/testing/processes.h"
#include "vrk/testing/program.h"
#include "vrk/testing/scratch_folder.h"
#include "vrk/testing/text.h"
#include "vrk/testing/xml.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vrk::slurm::testing::Cluster;
using vrk::slurm::testing::ClusterOptions;
using namespace vrk::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The tree as `make install` writes it.
std::string install_tree(const ScratchFolder& scratch) {
  const std::string tree = scratch / "vrk-hardware-e2e";
  const Ran install = run_program({.path = VRK_CMAKE, .args = {"--install", VRK_BUILD_DIR, "--prefix", tree, "--strip"}});
  if (install.exit_code() != 0) throw std::runtime_error("cmake --install failed:\n" + install.out + install.err);
  return tree;
}

// The tests of shard `index` of `total`, as the tree's suite lists them.
std::vector<std::string> tests_of_shard(const std::string& tree, int index, int total) {
  EnvChanges env;
  if (total > 0) env = {{"TEST_TOTAL_SHARDS", std::to_string(total)}, {"TEST_SHARD_INDEX", std::to_string(index)}};
  const Ran listed = run_program({.path = tree + "/bin/hardware_e2e", .args = {"--list"}, .env = env});
  std::vector<std::string> names;
  for (const std::string& line : lines_of(listed.out)) {
    if (line.ends_with(": test")) names.push_back(line.substr(0, line.size() - 6));
  }
  return names;
}

// The `key=value` lines of a task file.
std::map<std::string, std::string> task_fields(const std::string& path) {
  std::map<std::string, std::string> fields;
  for (const std::string& line : lines_of(file_text(path))) {
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) fields[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return fields;
}

// The first number of `sbatch --parsable`'s line (`123` or `123;cluster`).
std::string job_id(const std::string& parsable) { return parsable.substr(0, parsable.find_first_of(";\n")); }

// What the test saw of the array while it ran, from squeue and scontrol.
struct Watched {
  int most_running = 0;
  // A snapshot with every card taken and a task of the array waiting for one.
  bool saw_task_waiting_for_a_card = false;
  // Each task of the array as Slurm allocated it: node and card index.
  std::map<std::string, std::pair<std::string, int>> allocations;
  std::vector<std::string> broken;  // snapshots with more tasks than cards
};

// Watches the array `array` until the job `last` has left the queue.
Watched watch_queue(const Cluster& cluster, const std::string& array, const std::string& last) {
  Watched watched;
  const auto until = std::chrono::steady_clock::now() + 4min;
  while (true) {
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the jobs did not end\n" + cluster.logs());
    const std::string queue = cluster.client_ok("squeue", {"-h", "-r", "-o", "%i|%T|%N|%r"});
    int running = 0;
    bool waiting = false;
    bool last_queued = false;
    std::map<std::string, int> per_node;
    for (const std::string& line : lines_of(queue)) {
      const std::vector<std::string> fields = [&] {
        std::vector<std::string> split;
        std::size_t start = 0;
        for (std::size_t bar = line.find('|'); bar != std::string::npos; bar = line.find('|', start)) {
          split.push_back(line.substr(start, bar - start));
          start = bar + 1;
        }
        split.push_back(line.substr(start));
        return split;
      }();
      if (fields.size() != 4) continue;
      const std::string& id = fields[0];
      if (id == last) last_queued = true;
      if (!id.starts_with(array + "_")) continue;
      if (fields[1] == "PENDING" && fields[3] == "Resources") waiting = true;
      if (fields[1] != "RUNNING") continue;
      ++running;
      ++per_node[fields[2]];
      if (!watched.allocations.contains(id)) {
        const std::string shown = cluster.client_ok("scontrol", {"-d", "-o", "show", "job", id});
        const std::size_t idx = shown.find("GRES=card:1(IDX:");
        const std::size_t node = shown.find(" NodeList=");
        if (idx != std::string::npos && node != std::string::npos) {
          watched.allocations[id] = {shown.substr(node + 10, shown.find(' ', node + 1) - node - 10),
                                     std::stoi(shown.substr(idx + 16))};
        }
      }
    }
    for (const auto& [node, count] : per_node) {
      if (count > Cluster::kCards) watched.broken.push_back(std::to_string(count) + " tasks on " + node + ":\n" + queue);
    }
    watched.most_running = std::max(watched.most_running, running);
    if (running == Cluster::kNodes * Cluster::kCards && waiting) watched.saw_task_waiting_for_a_card = true;
    if (!last_queued) return watched;
    std::this_thread::sleep_for(100ms);
  }
}

// The suite's eighteen tests in seventeen shards of one card each, on
// sixteen cards: the array's last task waits for a card. Card 2 of n3 is
// sick.
TEST(SlurmCluster, RunsTheShardsOnTheirCardsAndGathersTheirReports) {
  ScratchFolder work("vrk-slurm-tree");
  const std::string tree = install_tree(work);
  const std::vector<std::string> all_tests = tests_of_shard(tree, 0, 0);
  ASSERT_EQ(all_tests.size(), 18U);
  constexpr int kShards = Cluster::kNodes * Cluster::kCards + 1;
  const std::string results = work / "results";
  std::string marker;
  {
    Cluster cluster({.tree = tree, .sick_node = "n3", .sick_fault = "any/VRK_CARD=2:exit=1"});
    marker = cluster.folder();
    const EnvChanges env{{"VRK_TREE", tree}, {"VRK_SLURM_RESULTS", results}};
    const std::string jobs = "--chdir=" + cluster.path("jobs");
    const std::string array = job_id(cluster.client_ok(
        "sbatch", {"--parsable", jobs, "--array=0-" + std::to_string(kShards - 1), tree + "/share/vrk/slurm/shards.sbatch"},
        env));
    const std::string gathering = job_id(cluster.client_ok(
        "sbatch", {"--parsable", jobs, "--dependency=afterany:" + array, tree + "/share/vrk/slurm/gather.sbatch", array},
        env));
    const Watched watched = watch_queue(cluster, array, gathering);

    // Slurm ran at most four tasks on a node's four cards, and the
    // seventeenth waited for one while sixteen ran.
    EXPECT_EQ(watched.broken, std::vector<std::string>{});
    EXPECT_EQ(watched.most_running, Cluster::kNodes * Cluster::kCards);
    EXPECT_TRUE(watched.saw_task_waiting_for_a_card);

    // Each task ran on the card Slurm gave it (the cards' files are numbered
    // as Slurm's indexes here), and two tasks on one node that overlapped
    // in time had different cards.
    struct Task {
      std::string node;
      std::string card;
      double started;
      double ended;
      int shard;
    };
    std::vector<Task> tasks;
    for (int shard = 0; shard < kShards; ++shard) {
      const std::string folder = results + "/" + array + "/shard-" + std::to_string(shard);
      ASSERT_TRUE(fs::exists(folder + "/junit.xml")) << folder;
      auto fields = task_fields(folder + "/task");
      const std::string id = array + "_" + std::to_string(shard);
      ASSERT_TRUE(watched.allocations.contains(id)) << id << " was never seen running";
      const auto& [node, index] = watched.allocations.at(id);
      EXPECT_EQ(fields["node"], node) << id;
      EXPECT_EQ(fields["cards"], std::to_string(index)) << id;
      EXPECT_EQ(fields["shards"], std::to_string(kShards));
      tasks.push_back({fields["node"], fields["cards"], std::stod(fields["started"]), std::stod(fields["ended"]), shard});
    }
    for (const Task& a : tasks) {
      for (const Task& b : tasks) {
        if (a.shard < b.shard && a.node == b.node && a.card == b.card) {
          EXPECT_TRUE(a.ended <= b.started || b.ended <= a.started)
              << "shards " << a.shard << " and " << b.shard << " on card " << a.card << " of " << a.node << " at once";
        }
      }
    }

    // Every test ran once; exactly those that ran on n3's card 2 failed,
    // each named with its node and card.
    const std::string document = file_text(results + "/" + array + "/hardware.xml");
    EXPECT_EQ(xml_faults(document), "");
    EXPECT_THAT(document, Not(HasSubstr("is busy")));
    std::set<std::string> sick;
    for (const Task& task : tasks) {
      if (task.node == "n3" && task.card == "2") {
        for (const std::string& name : tests_of_shard(tree, task.shard, kShards)) sick.insert(name);
      }
    }
    EXPECT_FALSE(sick.empty());
    for (const std::string& name : all_tests) {
      EXPECT_EQ(occurrences(document, "name=\"" + name + "\""), 1) << name;
      if (sick.contains(name)) {
        EXPECT_THAT(document, HasSubstr("name=\"" + name + "\" time=\"0\"><properties><property name=\"node\" "
                                        "value=\"n3\"/><property name=\"card\" value=\"2\"/></properties><failure "
                                        "message=\"node n3, card 2\""));
      }
    }
    EXPECT_EQ(occurrences(document, "<failure "), static_cast<int>(sick.size()));
    EXPECT_EQ(occurrences(document, "<error "), 0);

    // The gathering job says so, and fails.
    const std::string gathered = file_text(cluster.path("jobs/vrk-gather-" + gathering + ".out"));
    for (const std::string& name : sick) EXPECT_THAT(gathered, HasSubstr("FAILED " + name + ": node n3, card 2\n"));
    EXPECT_THAT(gathered, HasSubstr("vrk-slurm gather: 18 tests from 17 shard folders: " +
                                    std::to_string(18 - sick.size()) + " passed, " + std::to_string(sick.size()) +
                                    " failed, 0 errors, 0 skipped\n"));
    EXPECT_THAT(cluster.client_ok("scontrol", {"-o", "show", "job", gathering}), HasSubstr("ExitCode=1:0"));
  }
  // Every daemon and every process they started is gone.
  EXPECT_EQ(processes_marked(marker), 0);
}

}  // namespace
