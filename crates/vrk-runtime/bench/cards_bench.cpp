// The pool of cards: the suite on four simulated cards of which one is dead,
// with a retry on another card, against the same suite on the three healthy
// cards alone; and eight suites started together on the same four cards with
// the same work, the slowest of them against the fastest. Every launch takes
// longer by a fixed delay, so that the cards, not the runners' work, set the
// pace. The cards' lock files and the simulated card's claims are in the
// benchmark's own TMPDIR, shared by the suites it starts: a card driven by
// two of them at once would fail a launch and the benchmark with it.
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <future>
#include <string>
#include <vector>

#include "bare_spawn.h"
#include "interleaved_main.h"
#include "measure.h"
#include "vrk/testing/scratch_folder.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFairnessSuites = 8;

// The suite with four test threads and the settings `pairs`, the cards' lock
// files in `folder`.
vrk::bench::Pairs suite_settings(const std::string& folder, vrk::bench::Pairs pairs) {
  pairs.emplace_back("VRK_DEVICE_LOCK", folder + "/card-{card}.lock");
  return pairs;
}

const std::vector<const char*> kFourThreads = {"--test-threads", "4"};

void dead_card(benchmark::State& state, const std::string& folder, const char* cards, const char* faults,
               const char* retries) {
  const vrk::bench::Environment environment(
      suite_settings(folder, {{"VRK_CARDS", cards}, {"VRK_SIM_FAULT", faults}, {"VRK_CARD_RETRIES", retries}}));
  const vrk::bench::Quiet quiet;
  vrk::bench::measure(state, vrk::bench::Timing::Wall, [&] {
    return vrk::bench::succeeded(
        vrk::bench::spawn_and_wait(VRK_SUITE_BINARY, kFourThreads, environment.get(), quiet.get()));
  });
}

// Eight suites at once; the iteration's time is the slowest's, and the
// counters hold the slowest and the fastest suite's wall time of the
// iteration, whose ratio is the figure.
void fairness(benchmark::State& state, const std::string& folder) {
  const vrk::bench::Environment environment(
      suite_settings(folder, {{"VRK_CARDS", "0,1,2,3"}, {"VRK_SIM_FAULT", "any:delay=100"}}));
  const vrk::bench::Quiet quiet;
  double slowest_total = 0;
  double fastest_total = 0;
  try {
    for ([[maybe_unused]] auto _ : state) {
      const auto start = Clock::now();
      std::vector<std::future<double>> suites;
      suites.reserve(kFairnessSuites);
      for (int i = 0; i < kFairnessSuites; ++i) {
        suites.push_back(std::async(std::launch::async, [&] {
          const int status = vrk::bench::spawn_and_wait(VRK_SUITE_BINARY, kFourThreads, environment.get(), quiet.get());
          if (!vrk::bench::succeeded(status)) throw std::runtime_error("a suite failed");
          return std::chrono::duration<double>(Clock::now() - start).count();
        }));
      }
      std::vector<double> walls;
      walls.reserve(suites.size());
      for (std::future<double>& suite : suites) walls.push_back(suite.get());
      const auto [fastest, slowest] = std::minmax_element(walls.begin(), walls.end());
      state.SetIterationTime(*slowest);
      slowest_total += *slowest;
      fastest_total += *fastest;
    }
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
    return;
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["slowest_s"] = slowest_total / iterations;
  state.counters["fastest_s"] = fastest_total / iterations;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const vrk::testing::ScratchFolder folder("vrk-cards-bench");
    // Before any thread of this program starts, so nothing reads the
    // environment meanwhile.
    if (setenv("TMPDIR", folder.path().c_str(), 1) != 0) {  // NOLINT(concurrency-mt-unsafe)
      std::perror("cards benchmark: TMPDIR");
      return 1;
    }
    static std::string path;
    path = folder.path();
    return vrk::bench::interleaved_main(argc, argv, 5, 0.1, [] {
      const auto unit = benchmark::kMillisecond;
      benchmark::RegisterBenchmark("suite_dead_card/baseline", dead_card, path, "0,1,3", "any:delay=200", "0")
          ->Unit(unit)
          ->UseRealTime();
      benchmark::RegisterBenchmark("suite_dead_card/one_dead_of_four", dead_card, path, "0,1,2,3",
                                   "any/VRK_CARD=2:exit=1;any:delay=200", "1")
          ->Unit(unit)
          ->UseRealTime();
      benchmark::RegisterBenchmark("suite_fairness/eight_suites", fairness, path)->Unit(unit)->UseManualTime();
    });
  } catch (const std::exception& error) {
    std::fprintf(stderr, "cards benchmark: %s\n", error.what());
    return 1;
  }
}
