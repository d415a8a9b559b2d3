// Start-up of the suite: `hardware_e2e --list`, which starts, parses its
// arguments and lists the catalogue without launching a runner, against a
// static program that writes one line. Both write to /dev/null.
// Single-threaded.
#include <benchmark/benchmark.h>

#include <vector>

#include "bare_spawn.h"
#include "interleaved_main.h"
#include "measure.h"

namespace {

using vrk::bench::Timing;

void run(benchmark::State& state, Timing timing, const char* path, std::vector<const char*> args) {
  const vrk::bench::Environment environment;
  const vrk::bench::Quiet quiet;
  vrk::bench::measure(state, timing, [&] {
    return vrk::bench::succeeded(vrk::bench::spawn_and_wait(path, args, environment.get(), quiet.get()));
  });
}

}  // namespace

int main(int argc, char** argv) {
  return vrk::bench::interleaved_main(argc, argv, 15, 0.2, [] {
    vrk::bench::register_timed("startup", "baseline", benchmark::kMicrosecond, run, VRK_HELLO,
                               std::vector<const char*>{});
    vrk::bench::register_timed("startup", "suite_list", benchmark::kMicrosecond, run, VRK_SUITE_BINARY,
                               std::vector<const char*>{"--list"});
  });
}
