// The twenty-two runner launches of the suite, one after another as the
// suite makes them, against as many launches of a trivial program: what the
// simulated card adds on top of starting a process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// Times two lists of child processes through the same loop, so that the difference between them is
// the runners' own work. suite_launches builds the list, run starts one entry and waits for it,
// and play goes through the whole list once per iteration, ending the benchmark at the first
// nonzero status. Launches never overlap.
extern char** environ;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Launch {
  std::string program;
  Pairs pairs;
};

// The pid keeps concurrent benchmark processes apart, while repeated calls in one process give the
// same path, which the removal in BM_SuiteLaunches depends on.
std::string profile_path() { return "/tmp/vrk-sim-bench-" + std::to_string(getpid()) + ".capnp"; }

std::vector<Launch> suite_launches() {
  const std::string runners = VRK_RUNNER_DIR;
  // The pieces join into one value, so every piece but the last must end in a comma: without the
  // one after 553 the list would contain 553643.
  const std::string route =
      "0,90,1,91,92,182,93,183,184,274,185,275,276,366,277,367,368,458,369,459,460,550,461,551,552,642,553,"
      "643,"
      "644,734,645,735,736,826,737,827,828,918,829,919,920,1010,921,1011,1012,1102,1013,1103,1104,1194,1105,"
      "1195,"
      "1196,1286,1197,1287,1288,1378,1289,1379,1380,1470,1381,1471,456,454,452,450,448,446,444,442,440,438,"
      "436,"
      "434,432,430,428,426,424,422,420,418,416,414";
  std::vector<Launch> launches;
  for (const char* graph : {"reduction", "reduction-permutation", "permutation", "fanout", "multicast"}) {
    launches.push_back({runners + "/vrk-hardware-e2e", {{"VRK_GRAPH_TEST", graph}}});
  }
  const Pairs host[] = {
      {{"VRK_HOST_TEST_D2H_ONLY", "1"}},
      {},
      {{"VRK_HOST_TEST_EXCHANGE", "1"}, {"VRK_HOST_TEST_INITIALIZED_EXCHANGE", "1"}},
      {{"VRK_HOST_TEST_EXCHANGE", "1"}, {"VRK_HOST_TEST_BYTES", "2048"}},
      {{"VRK_HOST_TEST_COMPUTE_RELAY", "1"}, {"VRK_HOST_TEST_BYTES", "4"}},
      {{"VRK_HOST_TEST_TILE", "1471"}, {"VRK_HOST_TEST_BYTES", "8192"}},
      {{"VRK_HOST_TEST_TILE", "100"}, {"VRK_HOST_TEST_BYTES", "65536"}, {"VRK_HOST_TEST_ADDRESS", "0x60000"}},
      {{"VRK_HOST_TEST_REMOTE_D2H", "1"}, {"VRK_HOST_TEST_TILE", "1471"}, {"VRK_HOST_TEST_BYTES", "8192"}},
      {{"VRK_HOST_TEST_TILES", "1471,274"}, {"VRK_HOST_TEST_BYTES", "64"}},
      {{"VRK_HOST_TEST_TILES", "34,71,144,956,1104,1157,1243,1300"}, {"VRK_HOST_TEST_BYTES", "4"}},
      {{"VRK_HOST_TEST_TILES", "11,19,108,451,536,647,846,958"}, {"VRK_HOST_TEST_BYTES", "1024"}},
      {{"VRK_HOST_TEST_TILES", "19,82,416,602,829,893,1065,1187"}, {"VRK_HOST_TEST_BYTES", "8192"}},
      {{"VRK_HOST_TEST_TILES", route}, {"VRK_HOST_TEST_BYTES", "64"}},
  };
  for (const Pairs& pairs : host) launches.push_back({runners + "/vrk-host-e2e", pairs});
  for (const char* seed : {"6220116693395718467", "7640891576956012809", "13503953896175478587"}) {
    launches.push_back({runners + "/vrk-randomized-e2e", {{"VRK_RANDOM_SEED", seed}}});
  }
  launches.push_back(
      {runners + "/vrk-gemm-e2e", {{"VRK_GEMM_DIMENSION", "128"}, {"VRK_PROFILE_OUTPUT", profile_path()}}});
  return launches;
}

// Starts `launch` with the environment plus its pairs, output to /dev/null,
// and returns its wait status.
int run(const Launch& launch) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // Matches only at the start of the entry. Dropping inherited VRK_ variables keeps a setting
    // such as VRK_SIM_FAULT in the caller's shell from changing what is measured.
    if (std::string(*entry).rfind("VRK_", 0) != 0) entries.emplace_back(*entry);
  }
  for (const auto& [name, value] : launch.pairs) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = launch.program;
  char* argv[] = {program.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only descriptor 1 is redirected; stderr is inherited, so a failing runner's line stays
  // visible.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + program);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  // The raw status is 0 only for a normal exit with code 0, so the one comparison in play also
  // catches death by signal.
  return status;
}

// RUSAGE_CHILDREN covers only children that have been waited for, so run must reap a process
// before its time shows here.
double children_cpu_seconds() {
  struct rusage usage = {};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Wall time depends on what else the machine runs; the runners' own CPU
// time per pass (child_cpu_ms) does not, so both are reported.
void play(benchmark::State& state, const std::vector<Launch>& launches) {
  // The kernel's total runs over the whole life of this process, so the starting value is
  // subtracted to leave out earlier benchmarks and earlier calls.
  double cpu_before = children_cpu_seconds();
  for (auto _ : state) {
    for (const Launch& launch : launches) {
      if (run(launch) != 0) {
        state.SkipWithError(("launch failed: " + launch.program).c_str());
        return;
      }
    }
  }
  state.counters["launches"] = static_cast<double>(launches.size());
  // Seconds become milliseconds per pass: 0.5 s over 10 iterations gives 50.
  state.counters["child_cpu_ms"] =
      (children_cpu_seconds() - cpu_before) * 1000 / static_cast<double>(state.iterations());
}

void BM_TrivialLaunches(benchmark::State& state) {
  // Takes its length from the suite's list so that both benchmarks start the same number of
  // processes.
  play(state, std::vector<Launch>(suite_launches().size(), Launch{"/bin/true", {}}));
}

void BM_SuiteLaunches(benchmark::State& state) {
  play(state, suite_launches());
  std::remove(profile_path().c_str());
}

}  // namespace

// The work happens in child processes, which the benchmark's own CPU timer does not count, so real
// time has to decide the number of iterations.
BENCHMARK(BM_TrivialLaunches)->Name("runner_work/baseline")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SuiteLaunches)->Name("runner_work/suite_launches")->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
