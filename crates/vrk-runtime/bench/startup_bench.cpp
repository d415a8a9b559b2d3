// Start-up of the suite: `hardware_e2e --list`, which starts, parses its
// arguments and lists the catalogue without launching a runner, against a
// static program that writes one line. Both write to /dev/null.
// Single-threaded.
#include <benchmark/benchmark.h>

#include <exception>
#include <string>
#include <vector>

#include "bare_spawn.h"
#include "interleaved_main.h"

namespace {

void run(benchmark::State& state, const char* path, const std::vector<const char*>& args) {
  const vrk::bench::Environment environment;
  const vrk::bench::Quiet quiet;
  try {
    for (auto _ : state) {
      if (!vrk::bench::succeeded(vrk::bench::spawn_and_wait(path, args, environment.get(), quiet.get()))) {
        state.SkipWithError((std::string(path) + " failed").c_str());
        return;
      }
    }
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

void hello(benchmark::State& state) { run(state, VRK_HELLO, {}); }
void suite_list(benchmark::State& state) { run(state, VRK_SUITE_BINARY, {"--list"}); }

}  // namespace

BENCHMARK(hello)->Name("startup/baseline")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(suite_list)->Name("startup/suite_list")->Unit(benchmark::kMicrosecond)->UseRealTime();

int main(int argc, char** argv) { return vrk::bench::interleaved_main(argc, argv, 12, 0.2); }
