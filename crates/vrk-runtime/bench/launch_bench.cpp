// One runner launch through the suite's launch code against a bare
// posix_spawn and waitpid of the same program with the same environment. The
// program is the static trivial runner, so the figure is what the launch code
// (and the keeper it starts runners under) adds to starting a process.
// Single-threaded.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <vector>

#include "bare_spawn.h"
#include "interleaved_main.h"
#include "measure.h"
#include "vrk/runtime/launch.h"
#include "vrk/runtime/launches.h"
#include "vrk/runtime/supervisor.h"

namespace {

using vrk::bench::Timing;

constexpr const char* kRunner = VRK_TRIVIAL_RUNNER_DIR "/vrk-host-e2e";

// A host test's variables, the remote-tile round trip's: most launches add
// one to three.
std::vector<vrk::e2e::EnvPair> pairs() { return vrk::e2e::launches::remote_tile_h2d_and_d2h_work().environment; }

void bare_launch(benchmark::State& state, Timing timing) {
  vrk::bench::Pairs bare;
  for (const vrk::e2e::EnvPair& pair : pairs()) bare.emplace_back(pair.name, pair.value);
  const vrk::bench::Environment environment(bare);
  vrk::bench::measure(
      state, timing, [&] { return vrk::bench::succeeded(vrk::bench::spawn_and_wait(kRunner, {}, environment.get())); });
}

void suite_launch(benchmark::State& state, Timing timing) {
  const std::vector<vrk::e2e::EnvPair> environment = pairs();
  vrk::e2e::RunnerSupervisor supervisor(VRK_TRIVIAL_RUNNER_DIR);
  const auto _device = supervisor.device();
  // The runner is the keeper's child: its time, and the keeper's, come with
  // its status.
  vrk::bench::measure_reported(state, timing, [&]() -> std::optional<double> {
    const vrk::e2e::ExitStatus status = vrk::e2e::launch(_device, kRunner, environment, "launch trivial runner");
    if (!status.success()) return std::nullopt;
    return std::chrono::duration<double>(status.cpu).count();
  });
}

}  // namespace

int main(int argc, char** argv) {
  return vrk::bench::interleaved_main(argc, argv, 15, 0.2, [] {
    vrk::bench::register_timed("runner_launch", "baseline", benchmark::kMicrosecond, bare_launch);
    vrk::bench::register_timed("runner_launch", "suite_launch", benchmark::kMicrosecond, suite_launch);
  });
}
