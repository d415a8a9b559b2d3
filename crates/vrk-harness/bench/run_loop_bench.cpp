// The harness's cost per test: 10,000 no-op tests through the real run loop
// (capture on, pretty report into a pipe that a thread of its own drains)
// against creating and joining as many bare threads with the same stack size.
// Times are per catalogue, on the wall clock and again in the process's CPU
// time (the "_cpu" figure); the per_test counter divides.
#include <pthread.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "concurrency.h"
#include "interleaved_main.h"
#include "measure.h"
#include "report.h"
#include "run.h"
#include "settings.h"
#include "vrk/harness.h"

namespace {

using namespace vrk::harness;
using vrk::bench::Timing;

constexpr std::size_t kTests = 10'000;

// The figure's time per test, as the "per_test" counter.
void count_per_test(benchmark::State& state) {
  state.counters["per_test"] = benchmark::Counter(
      static_cast<double>(kTests), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void nothing() {}

void* bare_body(void*) { return nullptr; }

void bare_threads(benchmark::State& state, Timing timing) {
  const std::size_t stack = kDefaultStackSize;  // what the run loop gives each test thread
  vrk::bench::measure(state, timing, [&] {
    for (std::size_t i = 0; i < kTests; ++i) {
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      pthread_attr_setstacksize(&attr, stack);
      pthread_t thread;
      const int rc = pthread_create(&thread, &attr, bare_body, nullptr);
      pthread_attr_destroy(&attr);
      if (rc != 0) throw std::runtime_error("pthread_create failed");
      pthread_join(thread, nullptr);
    }
    return true;
  });
  count_per_test(state);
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
  int fds_[2] = {-1, -1};  // filled by pipe() in the constructor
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
  vrk::bench::measure(state, timing, [&] {
    plan.start = std::chrono::steady_clock::now();
    Output out(sink.fd());
    const auto formatter = make_pretty_formatter(out, settings, plan.concurrency > 1, 0);
    const auto outcome = run_tests(plan, *formatter, nullptr);
    if (!outcome || !outcome.value().success) throw std::runtime_error("the run failed");
    return true;
  });
  count_per_test(state);
}

}  // namespace

int main(int argc, char** argv) {
  return vrk::bench::interleaved_main(argc, argv, 7, 0.5, [] {
    const auto unit = benchmark::kMillisecond;
    vrk::bench::register_timed("harness_per_test", "baseline", unit, bare_threads);
    vrk::bench::register_timed("harness_per_test", "run_loop_one_thread", unit, run_loop, std::size_t{1});
    vrk::bench::register_timed("harness_per_test", "run_loop_default_threads", unit, run_loop, available_parallelism());
  });
}
