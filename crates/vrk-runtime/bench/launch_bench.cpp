// One runner launch through the suite's launch code against a bare
// posix_spawn and waitpid of the same program with the same environment. The
// program is the static trivial runner, so the figure is what the launch code
// adds to starting a process. Single-threaded.
#include <benchmark/benchmark.h>

#include "bare_spawn.h"
#include "interleaved_main.h"
#include "launch.h"
#include "measure.h"

namespace {

using vrk::bench::Timing;

constexpr const char* kRunner = VRK_TRIVIAL_RUNNER_DIR "/vrk-host-e2e";

// A host test's variables: most launches add one to three.
constexpr vrk::e2e::EnvPair kPairs[] = {
    {"VRK_HOST_TEST_TILE", "1471"},
    {"VRK_HOST_TEST_BYTES", "8192"},
};

void bare_launch(benchmark::State& state, Timing timing) {
  const vrk::bench::Environment environment({{"VRK_HOST_TEST_TILE", "1471"}, {"VRK_HOST_TEST_BYTES", "8192"}});
  vrk::bench::measure(state, timing, [&] {
    return vrk::bench::succeeded(vrk::bench::spawn_and_wait(kRunner, {}, environment.get()));
  });
}

void suite_launch(benchmark::State& state, Timing timing) {
  vrk::bench::measure(state, timing,
                      [&] { return vrk::e2e::launch(kRunner, kPairs, "launch trivial runner").success(); });
}

}  // namespace

int main(int argc, char** argv) {
  return vrk::bench::interleaved_main(argc, argv, 15, 0.2, [] {
    vrk::bench::register_timed("runner_launch", "baseline", benchmark::kMicrosecond, bare_launch);
    vrk::bench::register_timed("runner_launch", "suite_launch", benchmark::kMicrosecond, suite_launch);
  });
}
