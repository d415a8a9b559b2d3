// One runner launch through the suite's launch code against a bare
// posix_spawn and waitpid of the same program with the same environment. The
// program is the static trivial runner, so the figure is what the launch code
// adds to starting a process. Single-threaded.
#include <benchmark/benchmark.h>

#include <exception>

#include "bare_spawn.h"
#include "interleaved_main.h"
#include "launch.h"

namespace {

constexpr const char* kRunner = VRK_TRIVIAL_RUNNER_DIR "/vrk-host-e2e";

// A host test's variables: most launches add one to three.
constexpr vrk::e2e::EnvPair kPairs[] = {
    {"VRK_HOST_TEST_TILE", "1471"},
    {"VRK_HOST_TEST_BYTES", "8192"},
};

void bare_launch(benchmark::State& state) {
  const vrk::bench::Environment environment({{"VRK_HOST_TEST_TILE", "1471"}, {"VRK_HOST_TEST_BYTES", "8192"}});
  try {
    for (auto _ : state) {
      if (!vrk::bench::succeeded(vrk::bench::spawn_and_wait(kRunner, {}, environment.get()))) {
        state.SkipWithError("the trivial runner failed");
        return;
      }
    }
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

void suite_launch(benchmark::State& state) {
  try {
    for (auto _ : state) {
      if (!vrk::e2e::launch(kRunner, kPairs, "launch trivial runner").success()) {
        state.SkipWithError("the trivial runner failed");
        return;
      }
    }
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

}  // namespace

BENCHMARK(bare_launch)->Name("runner_launch/baseline")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(suite_launch)->Name("runner_launch/suite_launch")->Unit(benchmark::kMicrosecond)->UseRealTime();

int main(int argc, char** argv) { return vrk::bench::interleaved_main(argc, argv, 12, 0.2); }
