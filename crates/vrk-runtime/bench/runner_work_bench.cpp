// The twenty-two runner launches of the suite, one after another as the
// suite makes them, against as many launches of a trivial program: what the
// simulated card adds on top of starting a process. Single-threaded.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "bare_launches.h"
#include "vrk/base/environment.h"
#include "vrk/base/fd.h"
#include "vrk/base/os_error.h"
#include "vrk/base/process.h"

namespace {

using Launch = vrk::bench::BareLaunch;

std::string profile_path() { return "/tmp/vrk-sim-bench-" + std::to_string(getpid()) + ".capnp"; }

std::vector<Launch> suite_launches() { return vrk::bench::bare_launches(vrk::e2e::kRunnerDir, profile_path()); }

// Each launch as a command: this process's environment without its VRK_
// variables, the launch's pairs on top, standard output on `quiet`. Both
// figures start their programs through vrk/base/process.h, so what it adds
// to a start is in the baseline too.
std::vector<vrk::base::Command> commands(const std::vector<Launch>& launches, const vrk::base::UniqueFd& quiet) {
  const vrk::base::Environment inherited = vrk::base::Environment::of_process().without_prefix("VRK_");
  std::vector<vrk::base::Command> commands;
  for (const Launch& launch : launches) {
    vrk::base::Environment environment = inherited;
    for (const auto& [name, value] : launch.pairs) environment = environment.with(name, value);
    commands.push_back({.path = launch.program,
                        .environment = std::move(environment),
                        .stdout_to = vrk::base::Stream::to(quiet.get())});
  }
  return commands;
}

double children_cpu_seconds() {
  struct rusage usage = {};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Wall time depends on what else the machine runs; the runners' own CPU
// time per pass (child_cpu_ms) does not, so both are reported.
void play(benchmark::State& state, const std::vector<Launch>& launches) {
  const vrk::base::UniqueFd quiet(open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!quiet.valid()) {
    state.SkipWithError(("open /dev/null: " + vrk::base::os_error_text(errno)).c_str());
    return;
  }
  const std::vector<vrk::base::Command> prepared = commands(launches, quiet);
  double cpu_before = children_cpu_seconds();
  for ([[maybe_unused]] auto _ : state) {
    for (const vrk::base::Command& command : prepared) {
      const auto status = vrk::base::run(command);
      if (!status || *status != 0) {
        state.SkipWithError(("launch failed: " + command.path).c_str());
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
