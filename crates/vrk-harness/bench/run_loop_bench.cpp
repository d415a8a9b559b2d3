// The harness's cost per test: 10,000 no-op tests through the real run loop
// (capture on, pretty report into a pipe that a thread of its own drains)
// against creating and joining as many bare threads with the same stack size.
// Times are per catalogue, on the wall clock and again in the process's CPU
// time (the "_cpu" figure); the per_test counter divides.
#include <pthread.h>
#include <sys/resource.h>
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

enum class Timing { Wall, Cpu };

// CPU seconds used so far by every thread of this process.
double cpu_seconds() {
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(self.ru_utime) + seconds(self.ru_stime);
}

// Runs `pass` once per iteration; false skips the benchmark with `failure`.
template <class Pass>
void measure(benchmark::State& state, Timing timing, const char* failure, Pass pass) {
  for (auto _ : state) {
    const double before = timing == Timing::Cpu ? cpu_seconds() : 0;
    if (!pass()) {
      state.SkipWithError(failure);
      return;
    }
    if (timing == Timing::Cpu) state.SetIterationTime(cpu_seconds() - before);
  }
  state.counters["per_test"] = benchmark::Counter(
      static_cast<double>(kTests), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void nothing() {}

void* bare_body(void*) { return nullptr; }

void bare_threads(benchmark::State& state, Timing timing) {
  const std::size_t stack = kDefaultStackSize;  // what the run loop gives each test thread
  measure(state, timing, "pthread_create failed", [&] {
    for (std::size_t i = 0; i < kTests; ++i) {
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      pthread_attr_setstacksize(&attr, stack);
      pthread_t thread;
      const int rc = pthread_create(&thread, &attr, bare_body, nullptr);
      pthread_attr_destroy(&attr);
      if (rc != 0) return false;
      pthread_join(thread, nullptr);
    }
    return true;
  });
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

void run_loop(benchmark::State& state, Timing timing, std::size_t concurrency) {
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
  measure(state, timing, "the run failed", [&] {
    plan.start = std::chrono::steady_clock::now();
    Output out(sink.fd());
    const auto formatter = make_pretty_formatter(out, settings, plan.concurrency > 1, 0);
    const auto outcome = run_tests(plan, *formatter, nullptr);
    return outcome && outcome.value().success;
  });
}

}  // namespace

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
  for (const Timing timing : {Timing::Wall, Timing::Cpu}) {
    const std::string figure = timing == Timing::Wall ? "harness_per_test/" : "harness_per_test_cpu/";
    const auto add = [&](const std::string& name, auto function, auto... extra) {
      auto* bench = benchmark::RegisterBenchmark((figure + name).c_str(), function, timing, extra...);
      bench->Unit(benchmark::kMillisecond);
      if (timing == Timing::Wall) bench->UseRealTime();
      if (timing == Timing::Cpu) bench->UseManualTime();
    };
    add("baseline", bare_threads);
    add("run_loop_one_thread", run_loop, std::size_t{1});
    add("run_loop_default_threads", run_loop, available_parallelism());
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
