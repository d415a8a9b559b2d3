// A benchmark main that repeats every benchmark in random interleaved order,
// so that a figure and its baseline see the same load from the rest of the
// machine, and reports only the aggregates (bench/run takes the median).
// Main thread only.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace vrk::bench {

// Runs the registered benchmarks, and those `register_benchmarks` adds, each
// `repetitions` times for at least `min_seconds` a repetition. Flags on the
// command line override these defaults. Returns main's exit status.
inline int interleaved_main(int argc, char** argv, int repetitions, double min_seconds,
                            void (*register_benchmarks)() = nullptr) {
  std::vector<std::string> defaults = {
      "--benchmark_repetitions=" + std::to_string(repetitions),
      "--benchmark_min_time=" + std::to_string(min_seconds),
      "--benchmark_enable_random_interleaving=true",
      "--benchmark_report_aggregates_only=true",
  };
  std::vector<char*> args;
  args.push_back(argv[0]);
  for (std::string& flag : defaults) args.push_back(flag.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  if (register_benchmarks != nullptr) register_benchmarks();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace vrk::bench
