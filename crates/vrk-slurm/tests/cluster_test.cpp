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
  std::string tree = scratch / "vrk-hardware-e2e";
  const Ran install =
      run_program({.path = VRK_CMAKE, .args = {"--install", VRK_BUILD_DIR, "--prefix", tree, "--strip"}});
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

// The rows of `sql` on the SQLite store `path`, by the sqlite3 shell: each
// row one line, its columns separated by `|`.
std::vector<std::string> stored(const std::string& path, const std::string& sql) {
  const Ran query = run_program({.path = "/usr/bin/sqlite3", .args = {"-readonly", "-batch", path, sql}});
  if (query.exit_code() != 0) throw std::runtime_error("sqlite3 " + path + " \"" + sql + "\": " + query.err);
  return lines_of(query.out);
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
  // A snapshot with every card taken (`cards` tasks running) and a task of
  // the array waiting for one.
  bool saw_task_waiting_for_a_card = false;
  // Each task of the array as Slurm allocated it: node and card index.
  std::map<std::string, std::pair<std::string, int>> allocations;
  std::vector<std::string> broken;  // snapshots with more tasks than cards
};

// Watches the array `array`, whose tasks may use `cards` cards in all,
// until the job `last` has left the queue.
Watched watch_queue(const Cluster& cluster, const std::string& array, const std::string& last, int cards) {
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
      if (count > Cluster::kCards)
        watched.broken.push_back(std::to_string(count) + " tasks on " + node + ":\n" + queue);
    }
    watched.most_running = std::max(watched.most_running, running);
    if (running == cards && waiting) watched.saw_task_waiting_for_a_card = true;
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
  const std::string store = work / "lab.sqlite";
  std::string marker;
  {
    Cluster cluster({.tree = tree, .sick_node = "n3", .sick_fault = "any/VRK_CARD=2:exit=1"});
    marker = cluster.folder();
    const EnvChanges env{{"VRK_TREE", tree}, {"VRK_SLURM_RESULTS", results}, {"VRK_LAB_DB", store}};
    const std::string jobs = "--chdir=" + cluster.path("jobs");
    const std::string array = job_id(cluster.client_ok(
        "sbatch",
        {"--parsable", jobs, "--array=0-" + std::to_string(kShards - 1), tree + "/share/vrk/slurm/shards.sbatch"},
        env));
    const std::string gathering = job_id(cluster.client_ok(
        "sbatch",
        {"--parsable", jobs, "--dependency=afterany:" + array, tree + "/share/vrk/slurm/gather.sbatch", array}, env));
    const Watched watched = watch_queue(cluster, array, gathering, Cluster::kNodes * Cluster::kCards);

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
      tasks.push_back(
          {fields["node"], fields["cards"], std::stod(fields["started"]), std::stod(fields["ended"]), shard});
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
        EXPECT_THAT(document, HasSubstr("name=\"" + name +
                                        "\" time=\"0\"><properties><property name=\"node\" "
                                        "value=\"n3\"/><property name=\"card\" value=\"2\"/></properties><failure "
                                        "message=\"node n3, card 2\""));
      }
    }
    EXPECT_EQ(occurrences(document, "<failure "), static_cast<int>(sick.size()));
    EXPECT_EQ(occurrences(document, "<error "), 0);

    // The gathering job says so, and fails.
    const std::string gathered = file_text(cluster.path("jobs/vrk-gather-" + gathering + ".out"));
    for (const std::string& name : sick) EXPECT_THAT(gathered, HasSubstr("FAILED " + name + ": node n3, card 2\n"));
    EXPECT_THAT(gathered,
                HasSubstr("vrk-slurm gather: 18 tests from 17 shard folders: " + std::to_string(18 - sick.size()) +
                          " passed, " + std::to_string(sick.size()) + " failed, 0 errors, 0 skipped\n"));
    EXPECT_THAT(cluster.client_ok("scontrol", {"-o", "show", "job", gathering}), HasSubstr("ExitCode=1:0"));

    // The shards' run records are in the lab's store: each task a run of
    // its node on its card, every test one attempt, and the failed ones
    // those of n3's card 2.
    EXPECT_THAT(gathered, HasSubstr("vrk-lab ingest: 17 records: 17 new (0 of them incomplete)"));
    EXPECT_EQ(stored(store, "SELECT count(*), sum(complete) FROM runs"), std::vector<std::string>{"17|17"});
    std::vector<std::string> task_cards;
    task_cards.reserve(tasks.size());
    for (const Task& task : tasks) task_cards.push_back(task.node + "|" + task.card);
    std::sort(task_cards.begin(), task_cards.end());
    EXPECT_EQ(stored(store,
                     "SELECT runs.host, run_cards.card FROM runs JOIN run_cards ON run_cards.run = runs.id"
                     " ORDER BY 1, 2"),
              task_cards);
    EXPECT_EQ(stored(store, "SELECT count(*), count(DISTINCT test) FROM attempts"), std::vector<std::string>{"18|18"});
    std::vector<std::string> sick_attempts;
    sick_attempts.reserve(sick.size());
    for (const std::string& name : sick) sick_attempts.push_back(name + "|n3|2");
    EXPECT_EQ(stored(store,
                     "SELECT attempts.test, runs.host, attempts.card FROM attempts JOIN runs ON runs.id = attempts.run"
                     " WHERE attempts.outcome <> 'passed' ORDER BY 1"),
              sick_attempts);
  }
  // Every daemon and every process they started is gone.
  EXPECT_EQ(processes_marked(marker), 0);
}

// A job with no card is refused by the prolog, in the sharded job and as a
// job step's task prolog, before anything could drive a card nobody gave it.
TEST(SlurmCluster, RefusesAJobWithoutACard) {
  ScratchFolder work("vrk-slurm-tree");
  const std::string tree = install_tree(work);
  const std::string results = work / "results";
  const std::string prolog = tree + "/share/vrk/slurm/task-prolog";
  Cluster cluster({.tree = tree, .hold_ms = 0});
  const EnvChanges env{{"VRK_TREE", tree}, {"VRK_SLURM_RESULTS", results}};
  const std::string jobs = "--chdir=" + cluster.path("jobs");

  const Ran refused = cluster.client(
      "sbatch", {"--parsable", "--wait", jobs, "--gres=none", "--array=0-1", tree + "/share/vrk/slurm/shards.sbatch"},
      env);
  EXPECT_NE(refused.exit_code(), 0);
  const std::string array = job_id(refused.out);
  for (const char* task : {"_0", "_1"}) {
    const std::string id = array + task;
    const std::string shown = cluster.client_ok("scontrol", {"-o", "show", "job", id});
    EXPECT_THAT(shown, HasSubstr("JobState=FAILED"));
    EXPECT_THAT(shown, HasSubstr("ExitCode=1:0"));
    const std::string job = shown.substr(6, shown.find(' ') - 6);
    const std::string node = shown.substr(shown.find(" NodeList=") + 10, 2);
    EXPECT_EQ(file_text(cluster.path("jobs/vrk-hardware-" + id + ".out")),
              "vrk-slurm task-prolog: job " + job + " holds no card on " + node +
                  ", so no card is its to drive: ask Slurm for one, e.g. sbatch --gres=card:1\n");
  }
  EXPECT_FALSE(fs::exists(results + "/" + array));

  // As srun's task prolog: a step with a card gets it, one without fails
  // saying why in its output, where slurmstepd prints it.
  const std::string given = cluster.client_ok(
      "srun", {jobs, "--gres=card:1", "--task-prolog=" + prolog, "/bin/sh", "-c", "echo \"cards=$VRK_CARDS\""});
  EXPECT_THAT(given, ::testing::MatchesRegex("cards=[0-3]\n"));
  const Ran none = cluster.client("srun", {jobs, "--task-prolog=" + prolog, "/bin/sh", "-c", "echo ran"});
  EXPECT_NE(none.exit_code(), 0);
  EXPECT_THAT(none.out, HasSubstr("vrk-slurm task-prolog: job "));
  EXPECT_THAT(none.out, HasSubstr(", so no card is its to drive: ask Slurm for one, e.g. sbatch --gres=card:1\n"));
  EXPECT_THAT(none.out, Not(HasSubstr("ran")));
}

// Card 1 of n4 taken out of service as the README says: the node drained,
// its line gone from gres.conf (vrk-slurm out-of-service), its count in
// slurm.conf, its slurmd and the controller restarted. Slurm's indexes 0, 1
// and 2 on n4 are then cards 0, 2 and 3, and no task touches card 1.
TEST(SlurmCluster, LeavesACardTakenOutOfServiceAlone) {
  ScratchFolder work("vrk-slurm-tree");
  const std::string tree = install_tree(work);
  const std::string results = work / "results";
  Cluster cluster({.tree = tree});
  cluster.client_ok("scontrol", {"update", "nodename=n4", "state=drain", "reason=card 1 out of service"});
  const Ran taken = run_program({.path = tree + "/bin/vrk-slurm",
                                 .args = {"out-of-service", "--gres-conf", cluster.path("etc/gres.conf"), "n4", "1"}});
  ASSERT_EQ(taken.exit_code(), 0) << taken.err;
  EXPECT_EQ(taken.out, cluster.path("etc/gres.conf") +
                           ": n4 keeps card 0, 2, 3; on its NodeName line in slurm.conf: Gres=card:3, then restart "
                           "its slurmd and slurmctld\n");
  std::string gres_lines;
  for (const std::string& line : lines_of(file_text(cluster.path("etc/gres.conf")))) {
    if (line.starts_with("NodeName=n4 ")) gres_lines += line.substr(line.rfind('/') + 1) + " ";
  }
  EXPECT_EQ(gres_lines, "card0 card2 card3 ");
  std::string conf = file_text(cluster.path("etc/slurm.conf"));
  const std::size_t n4 = conf.find("NodeName=n4 ");
  const std::size_t count = conf.find("Gres=card:4", n4);
  ASSERT_NE(count, std::string::npos);
  conf.replace(count, 11, "Gres=card:3");
  write_file(cluster.path("etc/slurm.conf"), conf);
  cluster.restart_node("n4");
  cluster.restart_controller();
  // Resumed once its slurmd has registered with the new controller, if the
  // controller kept it drained.
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (std::string state; state != "idle\n"; state = cluster.client_ok("sinfo", {"-h", "-n", "n4", "-o", "%t"})) {
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("n4 is " + state + cluster.logs());
    if (state.starts_with("drain")) cluster.client("scontrol", {"update", "nodename=n4", "state=resume"});
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(cluster.client_ok("sinfo", {"-h", "-n", "n4", "-o", "%G"}), "card:3\n");
  cluster.wait_for_nodes("idle");

  constexpr int kShards = 4;
  const EnvChanges env{{"VRK_TREE", tree}, {"VRK_SLURM_RESULTS", results}};
  const std::string jobs = "--chdir=" + cluster.path("jobs");
  const std::string array =
      job_id(cluster.client_ok("sbatch",
                               {"--parsable", jobs, "--nodelist=n4", "--array=0-" + std::to_string(kShards - 1),
                                tree + "/share/vrk/slurm/shards.sbatch"},
                               env));
  const std::string gathering = job_id(cluster.client_ok(
      "sbatch", {"--parsable", jobs, "--dependency=afterany:" + array, tree + "/share/vrk/slurm/gather.sbatch", array},
      env));
  const Watched watched = watch_queue(cluster, array, gathering, 3);
  EXPECT_EQ(watched.most_running, 3);
  EXPECT_TRUE(watched.saw_task_waiting_for_a_card);

  const std::map<int, std::string> card_of_index{{0, "0"}, {1, "2"}, {2, "3"}};
  std::set<std::string> used;
  for (int shard = 0; shard < kShards; ++shard) {
    const std::string id = array + "_" + std::to_string(shard);
    auto fields = task_fields(results + "/" + array + "/shard-" + std::to_string(shard) + "/task");
    ASSERT_TRUE(watched.allocations.contains(id)) << id << " was never seen running";
    EXPECT_EQ(fields["node"], "n4");
    EXPECT_EQ(fields["cards"], card_of_index.at(watched.allocations.at(id).second)) << id;
    used.insert(fields["cards"]);
  }
  EXPECT_EQ(used, (std::set<std::string>{"0", "2", "3"}));
  EXPECT_FALSE(fs::exists(cluster.path("nodes/n4/sim-cards/card-1.lock")));
  EXPECT_TRUE(fs::exists(cluster.path("nodes/n4/sim-cards/card-3.lock")));
  EXPECT_THAT(file_text(cluster.path("jobs/vrk-gather-" + gathering + ".out")),
              HasSubstr("vrk-slurm gather: 18 tests from 4 shard folders: 18 passed, 0 failed, 0 errors, 0 skipped\n"));
  EXPECT_THAT(cluster.client_ok("scontrol", {"-o", "show", "job", gathering}), HasSubstr("ExitCode=0:0"));
}

}  // namespace
