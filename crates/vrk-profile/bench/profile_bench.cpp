// vrk-profile's cost, each command in a fresh process against a bare
// ProfileReport::read of the same file in a fresh process: on the GEMM
// runner's profile (1472 tiles) and on a card-sized profile of about
// 60 MiB. Then that fresh-process read against a plain read() of the file
// into fresh memory, and the read's peak resident memory against the file
// size. compare reads two profiles, so it is shown against two bare reads
// in one process. Main thread only.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bare_spawn.h"
#include "card_profile.h"
#include "interleaved_main.h"
#include "measure.h"
#include "vrk/testing/scratch_folder.h"

namespace {

using vrk::bench::Timing;

// A fresh program run with its output on /dev/null; throws when it fails.
void run(benchmark::State& state, Timing timing, const std::vector<std::string>& argv) {
  const vrk::bench::Environment environment;
  const vrk::bench::Quiet quiet;
  std::vector<const char*> args;
  for (std::size_t i = 1; i < argv.size(); ++i) args.push_back(argv[i].c_str());
  vrk::bench::measure(state, timing, [&] {
    return vrk::bench::succeeded(vrk::bench::spawn_and_wait(argv[0].c_str(), args, environment.get(), quiet.get()));
  });
}

// As run(), for a command that writes `output`: the file a pass wrote is
// removed before the next, outside the timing, so that no pass pays the
// file system for dropping a 200 MB predecessor (ext4 replacing a file by
// rename also starts writing the new one back at once).
void run_writing(benchmark::State& state, Timing timing, const std::vector<std::string>& argv,
                 const std::string& output) {
  const vrk::bench::Environment environment;
  const vrk::bench::Quiet quiet;
  std::vector<const char*> args;
  for (std::size_t i = 1; i < argv.size(); ++i) args.push_back(argv[i].c_str());
  for ([[maybe_unused]] auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(output);
    state.ResumeTiming();
    const double before = vrk::bench::cpu_seconds();
    try {
      if (!vrk::bench::succeeded(vrk::bench::spawn_and_wait(argv[0].c_str(), args, environment.get(), quiet.get()))) {
        state.SkipWithError("the command failed");
        return;
      }
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      return;
    }
    if (timing == Timing::Cpu) state.SetIterationTime(vrk::bench::cpu_seconds() - before);
  }
  std::filesystem::remove(output);
}

// Peak resident memory as the figure, one byte a nanosecond so that the
// table's ratio is the memory ratio; the baseline's "time" is the file size.
void peak_memory(benchmark::State& state, const std::vector<std::string>& argv, const std::string& report) {
  const vrk::bench::Environment environment;
  std::vector<const char*> args = {"--peak-rss-to", report.c_str()};
  for (std::size_t i = 1; i < argv.size(); ++i) args.push_back(argv[i].c_str());
  for ([[maybe_unused]] auto _ : state) {
    if (!vrk::bench::succeeded(vrk::bench::spawn_and_wait(argv[0].c_str(), args, environment.get()))) {
      state.SkipWithError("the read failed");
      return;
    }
    double bytes = 0;
    std::ifstream(report) >> bytes;
    state.SetIterationTime(bytes * 1e-9);
  }
}

void file_size(benchmark::State& state, const std::string& path) {
  const double bytes = static_cast<double>(std::filesystem::file_size(path));
  for ([[maybe_unused]] auto _ : state) state.SetIterationTime(bytes * 1e-9);
}

// The GEMM test's profile, written by the runner as the suite has it write.
std::string gemm_profile(const std::string& folder) {
  std::string path = folder + "/gemm.capnp";
  const vrk::bench::Environment environment({{"VRK_GEMM_DIMENSION", "128"}, {"VRK_PROFILE_OUTPUT", path}});
  if (!vrk::bench::succeeded(vrk::bench::spawn_and_wait(VRK_GEMM_RUNNER, {}, environment.get()))) {
    throw std::runtime_error("the GEMM runner failed");
  }
  return path;
}

std::string folder;

// Each command of `tool` on the profile at `path` against one bare read of it.
void register_tool_figure(const std::string& figure, const std::string& path, const std::string& tool,
                          const std::string& bare) {
  const auto timed = [&](const char* name, std::vector<std::string> argv) {
    vrk::bench::register_timed(figure, name, benchmark::kMillisecond, run, std::move(argv));
  };
  timed("baseline", {bare, path});
  timed("summary", {tool, "summary", path});
  timed("summary_json", {tool, "summary", "--json", path});
  const auto writing = [&](const char* name, std::vector<std::string> argv, const std::string& output) {
    argv.insert(argv.end(), {path, "-o", output});
    vrk::bench::register_timed(figure, name, benchmark::kMillisecond, run_writing, std::move(argv), output);
  };
  writing("trace", {tool, "trace"}, folder + "/trace.json");
  writing("trace_speedscope", {tool, "trace", "--format", "speedscope"}, folder + "/trace.speedscope.json");
  writing("heatmap", {tool, "heatmap"}, folder + "/heatmap.svg");
}

// compare against what it cannot avoid: reading both profiles. Its two reads
// run side by side on two threads when two cores are free.
void register_compare_figure(const std::string& figure, const std::string& path, const std::string& tool,
                             const std::string& bare) {
  const auto timed = [&](const char* name, std::vector<std::string> argv) {
    vrk::bench::register_timed(figure, name, benchmark::kMillisecond, run, std::move(argv));
  };
  timed("baseline", {bare, path, path});
  timed("compare", {tool, "compare", path, path});
  timed("compare_json", {tool, "compare", "--json", "--fail-above", "1.05", path, path});
}

void register_benchmarks() {
  const std::string gemm = gemm_profile(folder);
  const std::string card = folder + "/card.capnp";
  vrk::bench::write_card_profile(card);
  const std::string tool = VRK_PROFILE_TOOL;
  const std::string bare = VRK_BARE_READ;
  const std::string plain = VRK_PLAIN_READ;

  for (const auto& [figure, path] : {std::pair{"profile_tool_gemm", gemm}, std::pair{"profile_tool_60mib", card}}) {
    register_tool_figure(figure, path, tool, bare);
  }
  for (const auto& [figure, path] :
       {std::pair{"profile_compare_gemm", gemm}, std::pair{"profile_compare_60mib", card}}) {
    register_compare_figure(figure, path, tool, bare);
  }
  vrk::bench::register_timed("profile_read_fresh", "baseline", benchmark::kMillisecond, run,
                             std::vector<std::string>{plain, card});
  vrk::bench::register_timed("profile_read_fresh", "report_read", benchmark::kMillisecond, run,
                             std::vector<std::string>{bare, card});

  // No fixed iteration count: it would become part of the names, which
  // bench/run pairs with their baseline.
  benchmark::RegisterBenchmark("profile_read_peak_rss/baseline", file_size, card)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("profile_read_peak_rss/report_read", peak_memory, std::vector<std::string>{bare, card},
                               folder + "/rss")
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("profile_read_peak_rss/plain_read", peak_memory, std::vector<std::string>{plain, card},
                               folder + "/rss")
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const vrk::testing::ScratchFolder scratch("vrk-profile-bench");
    folder = scratch.path();
    return vrk::bench::interleaved_main(argc, argv, 7, 0.3, register_benchmarks);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
