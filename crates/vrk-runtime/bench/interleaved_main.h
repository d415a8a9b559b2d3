// A benchmark main for figures that start processes, whose wall time the
// machine's other load moves by tens of percent from one second to the next:
// every benchmark is repeated, the repetitions of all of them run in random
// interleaved order so that a figure and its baseline see the same load, and
// only the aggregates are reported (bench/run takes the median). Arguments on
// the command line override these defaults. Main thread only.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace vrk::bench {

// Runs the registered benchmarks, and those `register_benchmarks` adds, each
// `repetitions` times for at least `min_seconds` a repetition.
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
