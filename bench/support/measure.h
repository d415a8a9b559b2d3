// How the benchmarks' figures are timed: on the wall clock, and again in the
// CPU time this process (every thread of it) and the children it waited for
// used, which the rest of the machine's load disturbs far less than the wall
// time. Main thread only.
#pragma once

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <exception>
#include <optional>
#include <string>

namespace vrk::bench {

enum class Timing { Wall, Cpu };

// CPU seconds used so far by this process and by the children it waited for.
inline double cpu_seconds() {
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  rusage self{};
  rusage children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  return seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) + seconds(children.ru_stime);
}

// Runs `pass` once per iteration. A pass that returns false or throws skips
// the benchmark with an error.
template <class Pass>
void measure(benchmark::State& state, Timing timing, Pass pass) {
  try {
    for ([[maybe_unused]] auto _ : state) {
      const double before = timing == Timing::Cpu ? cpu_seconds() : 0;
      if (!pass()) {
        state.SkipWithError("a launch failed");
        return;
      }
      if (timing == Timing::Cpu) state.SetIterationTime(cpu_seconds() - before);
    }
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

// Like measure(), for a pass whose children are not this process's to wait
// for (a runner started under the suite's keeper): `pass` returns the CPU
// seconds they used, which the keeper reported, or nullopt for a failed
// pass; in CPU time that counts with this process's own.
template <class Pass>
void measure_reported(benchmark::State& state, Timing timing, Pass pass) {
  try {
    for ([[maybe_unused]] auto _ : state) {
      const double before = timing == Timing::Cpu ? cpu_seconds() : 0;
      const std::optional<double> reported = pass();
      if (!reported) {
        state.SkipWithError("a launch failed");
        return;
      }
      if (timing == Timing::Cpu) state.SetIterationTime(cpu_seconds() - before + *reported);
    }
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

// Registers `function(state, timing, args...)` twice: as "<figure>/<name>"
// on the wall clock and as "<figure>_cpu/<name>" in CPU time.
template <class Function, class... Args>
void register_timed(const std::string& figure, const std::string& name, benchmark::TimeUnit unit, Function function,
                    Args... args) {
  benchmark::RegisterBenchmark((figure + "/" + name).c_str(), function, Timing::Wall, args...)
      ->Unit(unit)
      ->UseRealTime();
  benchmark::RegisterBenchmark((figure + "_cpu/" + name).c_str(), function, Timing::Cpu, args...)
      ->Unit(unit)
      ->UseManualTime();
}

}  // namespace vrk::bench
