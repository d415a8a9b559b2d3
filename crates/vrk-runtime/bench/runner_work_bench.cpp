// The twenty-two runner launches of the suite, one after another as the
// suite makes them, against as many launches of a trivial program: what the
// simulated card adds on top of starting a process. Single-threaded.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "bare_launches.h"

extern char** environ;

namespace {

using Launch = vrk::bench::BareLaunch;

std::string profile_path() { return "/tmp/vrk-sim-bench-" + std::to_string(getpid()) + ".capnp"; }

std::vector<Launch> suite_launches() { return vrk::bench::bare_launches(vrk::e2e::kRunnerDir, profile_path()); }

// Starts `launch` with the environment plus its pairs, output to /dev/null,
// and returns its wait status.
int run(const Launch& launch) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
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
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + program);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  return status;
}

double children_cpu_seconds() {
  struct rusage usage = {};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Wall time depends on what else the machine runs; the runners' own CPU
// time per pass (child_cpu_ms) does not, so both are reported.
void play(benchmark::State& state, const std::vector<Launch>& launches) {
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
  state.counters["child_cpu_ms"] =
      (children_cpu_seconds() - cpu_before) * 1000 / static_cast<double>(state.iterations());
}

void BM_TrivialLaunches(benchmark::State& state) {
  play(state, std::vector<Launch>(suite_launches().size(), Launch{"/bin/true", {}}));
}

void BM_SuiteLaunches(benchmark::State& state) {
  play(state, suite_launches());
  std::remove(profile_path().c_str());
}

}  // namespace

BENCHMARK(BM_TrivialLaunches)->Name("runner_work/baseline")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SuiteLaunches)->Name("runner_work/suite_launches")->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
