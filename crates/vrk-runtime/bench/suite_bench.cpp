// The whole suite against a bare loop doing its twenty-two runner launches
// with the same environments, with the simulated card's runners and with
// trivial ones, those also without the GEMM test (its profile read and checks
// are work of the suite, not cost of running it); and the suite on four
// simulated cards against one. Single-threaded.
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "bare_launches.h"
#include "bare_spawn.h"
#include "interleaved_main.h"
#include "measure.h"
#include "vrk/base/environment.h"
#include "vrk/runtime/scenario.h"
#include "vrk/testing/scratch_folder.h"

namespace {

using vrk::bench::Pairs;
using vrk::bench::Timing;

using Launch = vrk::bench::BareLaunch;

// The launches of the suite's bodies, in the suite's order of tests, with the
// runners of `runner_dir`.
std::vector<Launch> suite_launches(const std::string& runner_dir) {
  return vrk::bench::bare_launches(
      runner_dir, vrk::e2e::gemm_profile_path(vrk::base::Environment::of_process().get("TMPDIR"), getpid()));
}

// The suite's launches, or all but the GEMM runner's when `with_gemm` is off.
std::vector<Launch> selected_launches(const std::string& runner_dir, bool with_gemm) {
  std::vector<Launch> launches = suite_launches(runner_dir);
  if (!with_gemm) std::erase_if(launches, [](const Launch& launch) { return launch.writes_profile; });
  return launches;
}

// The baseline: the loop as a static program of its own (launch_loop), so
// that both sides pay for starting one process. Everything writes to
// /dev/null; the GEMM launches write their profile into the TMPDIR that main
// made.
void launch_loop(benchmark::State& state, Timing timing, const std::string& runner_dir, bool with_gemm) {
  std::vector<std::string> args;
  for (const Launch& launch : selected_launches(runner_dir, with_gemm)) {
    args.push_back(launch.program);
    for (const auto& [name, value] : launch.pairs) args.push_back(name + "=" + value);
  }
  std::vector<const char*> argv;
  argv.reserve(args.size());
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  const vrk::bench::Environment environment;
  const vrk::bench::Quiet quiet;
  vrk::bench::measure(state, timing, [&] {
    return vrk::bench::succeeded(vrk::bench::spawn_and_wait(VRK_LAUNCH_LOOP, argv, environment.get(), quiet.get()));
  });
}

// The same loop inside this process, shown beside the baseline: the
// difference is the cost of one process start.
void in_process_loop(benchmark::State& state, Timing timing, const std::string& runner_dir, bool with_gemm) {
  struct Prepared {
    std::string program;
    vrk::bench::Environment environment;
    std::string profile;
  };
  std::vector<Prepared> prepared;
  for (const Launch& launch : selected_launches(runner_dir, with_gemm)) {
    prepared.push_back({launch.program, vrk::bench::Environment(launch.pairs),
                        launch.writes_profile ? launch.pairs.back().second : std::string()});
  }
  const vrk::bench::Quiet quiet;
  vrk::bench::measure(state, timing, [&] {
    for (const Prepared& launch : prepared) {
      const int status = vrk::bench::spawn_and_wait(launch.program.c_str(), {}, launch.environment.get(), quiet.get());
      if (!vrk::bench::succeeded(status)) return false;
      if (!launch.profile.empty() && std::remove(launch.profile.c_str()) != 0) return false;
    }
    return true;
  });
}

void suite(benchmark::State& state, Timing timing, const char* binary, std::vector<const char*> args) {
  const vrk::bench::Environment environment;
  const vrk::bench::Quiet quiet;
  vrk::bench::measure(state, timing, [&] {
    return vrk::bench::succeeded(vrk::bench::spawn_and_wait(binary, args, environment.get(), quiet.get()));
  });
}

// Registers one figure's benchmarks: the bare loops and the suite built
// against `runner_dir` with one test thread and with the default number.
// Without `with_gemm`, the suite skips the GEMM test and the loops its launch.
void register_figure(const std::string& figure, const std::string& runner_dir, const char* binary,
                     bool with_gemm = true) {
  std::vector<const char*> one_thread = {"--test-threads", "1"};
  std::vector<const char*> default_threads;
  if (!with_gemm) {
    for (auto* args : {&one_thread, &default_threads}) {
      args->insert(args->end(), {"--skip", "blocked_gemm_with_cycle_profile_works", "--exact"});
    }
  }
  const auto unit = benchmark::kMillisecond;
  vrk::bench::register_timed(figure, "baseline", unit, launch_loop, runner_dir, with_gemm);
  vrk::bench::register_timed(figure, "in_process_loop", unit, in_process_loop, runner_dir, with_gemm);
  vrk::bench::register_timed(figure, "one_thread", unit, suite, binary, one_thread);
  vrk::bench::register_timed(figure, "default_threads", unit, suite, binary, default_threads);
}

// The suite on the simulated card with four test threads and every launch
// made to take 200 ms longer, on the cards `cards` names: one card is the
// baseline of four.
void suite_on_cards(benchmark::State& state, Timing timing, const char* cards) {
  const vrk::bench::Environment environment({{"VRK_CARDS", cards}, {"VRK_SIM_FAULT", "any:delay=200"}});
  const vrk::bench::Quiet quiet;
  const std::vector<const char*> args = {"--test-threads", "4"};
  vrk::bench::measure(state, timing, [&] {
    return vrk::bench::succeeded(vrk::bench::spawn_and_wait(VRK_SUITE_BINARY, args, environment.get(), quiet.get()));
  });
}

// The suite on the simulated card with four test threads, writing its run
// record into the temporary folder when `record` is set (VRK_RUN_RECORD),
// and without one: the baseline.
void suite_recorded(benchmark::State& state, Timing timing, bool record) {
  vrk::bench::Pairs settings;
  if (record) {
    const std::string folder = vrk::base::Environment::of_process().get_string("TMPDIR").value_or("/tmp");
    settings.emplace_back("VRK_RUN_RECORD", folder + "/record.jsonl");
  }
  const vrk::bench::Environment environment(settings);
  const vrk::bench::Quiet quiet;
  const std::vector<const char*> args = {"--test-threads", "4"};
  vrk::bench::measure(state, timing, [&] {
    return vrk::bench::succeeded(vrk::bench::spawn_and_wait(VRK_SUITE_BINARY, args, environment.get(), quiet.get()));
  });
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Removed at the end with whatever a failed GEMM launch left in it.
    const vrk::testing::ScratchFolder folder("vrk-suite-bench");
    // Before any thread of this program starts, so nothing reads the
    // environment meanwhile.
    if (setenv("TMPDIR", folder.path().c_str(), 1) != 0) {  // NOLINT(concurrency-mt-unsafe)
      std::perror("suite benchmark: TMPDIR");
      return 1;
    }
    return vrk::bench::interleaved_main(argc, argv, 9, 0.3, [] {
      register_figure("suite_sim", vrk::e2e::kRunnerDir, VRK_SUITE_BINARY);
      register_figure("suite_trivial", VRK_TRIVIAL_RUNNER_DIR, VRK_TRIVIAL_SUITE_BINARY);
      register_figure("suite_trivial_without_gemm", VRK_TRIVIAL_RUNNER_DIR, VRK_TRIVIAL_SUITE_BINARY, false);
      vrk::bench::register_timed("suite_cards", "baseline", benchmark::kMillisecond, suite_on_cards, "0");
      vrk::bench::register_timed("suite_cards", "four_cards", benchmark::kMillisecond, suite_on_cards, "0,1,2,3");
      vrk::bench::register_timed("suite_record", "baseline", benchmark::kMillisecond, suite_recorded, false);
      vrk::bench::register_timed("suite_record", "with_record", benchmark::kMillisecond, suite_recorded, true);
    });
  } catch (const std::exception& error) {
    std::fprintf(stderr, "suite benchmark: %s\n", error.what());
    return 1;
  }
}
