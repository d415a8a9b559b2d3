// The harness's cost per test: 10,000 no-op tests through the real run loop
// (capture on, pretty report into a pipe that a thread of its own drains)
// against creating and joining as many bare threads with the same stack size.
// Times are per catalogue; the per_test counter divides.
#include <pthread.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "concurrency.h"
#include "report.h"
#include "run.h"
#include "settings.h"
#include "vrk/harness.h"

namespace {

using namespace vrk::harness;

constexpr std::size_t kTests = 10'000;

void nothing() {}

void* bare_body(void*) { return nullptr; }

void per_test_counter(benchmark::State& state) {
  state.counters["per_test"] = benchmark::Counter(
      static_cast<double>(kTests), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void bare_threads(benchmark::State& state) {
  const std::size_t stack = test_stack_size();
  for (auto _ : state) {
    for (std::size_t i = 0; i < kTests; ++i) {
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      pthread_attr_setstacksize(&attr, stack);
      pthread_t thread;
      const int rc = pthread_create(&thread, &attr, bare_body, nullptr);
      pthread_attr_destroy(&attr);
      if (rc != 0) {
        state.SkipWithError("pthread_create failed");
        return;
      }
      pthread_join(thread, nullptr);
    }
  }
  per_test_counter(state);
}

// Reads a pipe until every writer closed it, so that the report never blocks.
class PipeSink {
 public:
  PipeSink() {
    if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
    reader_ = std::thread([this] {
      char buffer[1 << 16];
      while (fds_[0] >= 0 && read(fds_[0], buffer, sizeof buffer) > 0) {
      }
    });
  }
  ~PipeSink() {
    if (fds_[1] >= 0) close(fds_[1]);
    reader_.join();
    if (fds_[0] >= 0) close(fds_[0]);
  }
  PipeSink(const PipeSink&) = delete;
  PipeSink& operator=(const PipeSink&) = delete;

  int fd() const { return fds_[1]; }

 private:
  int fds_[2];
  std::thread reader_;
};

void run_loop(benchmark::State& state, std::size_t concurrency) {
  std::vector<std::string> names;
  names.reserve(kTests);
  for (std::size_t i = 0; i < kTests; ++i) names.push_back("synthetic::no_op_" + std::to_string(i));
  Settings settings;
  settings.color = ColorConfig::Never;
  settings.format = OutputFormat::Pretty;
  RunPlan plan;
  plan.settings = &settings;
  for (const std::string& name : names) {
    plan.tests.push_back(TestEntry{.name = name, .test_kind = TestKind::Unit, .run = &run_body<&nothing>});
  }
  plan.concurrency = concurrency;

  const PipeSink sink;
  for (auto _ : state) {
    plan.start = std::chrono::steady_clock::now();
    Output out(sink.fd());
    const auto formatter = make_pretty_formatter(out, settings, concurrency > 1, 0);
    const auto outcome = run_tests(plan, *formatter, nullptr);
    if (!outcome || !outcome.value().success) {
      state.SkipWithError("the run failed");
      return;
    }
  }
  per_test_counter(state);
}

void run_loop_one_thread(benchmark::State& state) { run_loop(state, 1); }
void run_loop_default_threads(benchmark::State& state) { run_loop(state, available_parallelism()); }

}  // namespace

BENCHMARK(bare_threads)->Name("harness_per_test/baseline")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(run_loop_one_thread)
    ->Name("harness_per_test/run_loop_one_thread")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(run_loop_default_threads)
    ->Name("harness_per_test/run_loop_default_threads")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Repeated in random interleaved order so that the figures and their
// baseline see the same load from the rest of the machine; only the
// aggregates are reported, bench/run takes the median. Flags on the command
// line override these.
int main(int argc, char** argv) {
  std::vector<std::string> defaults = {"--benchmark_repetitions=7", "--benchmark_min_time=0.5",
                                       "--benchmark_enable_random_interleaving=true",
                                       "--benchmark_report_aggregates_only=true"};
  std::vector<char*> args{argv[0]};
  for (std::string& flag : defaults) args.push_back(flag.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
