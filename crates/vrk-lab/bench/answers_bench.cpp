// vrk-lab's answers on the synthetic lab (the hosts ingest_bench.cpp uses,
// the whole year as the window) against the sqlite3 shell running the same
// queries (`vrk-lab ANSWER --explain`) on the same SQLite store, and the
// page against `cards`. Each pass is a fresh process whose output goes to
// /dev/null. Main thread only.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "synthetic_lab.h"
#include "vrk/lab/command.h"
#include "vrk/testing/text.h"

namespace vrk::lab_bench {
namespace {

const std::vector<std::string> kWindow = {"--since", "2025-01-01", "--until", "2025-12-31"};

// The store with the whole lab ingested, made once.
const std::string& store() {
  static const std::string path = [] {
    std::string at = lab().folder / "answers.sqlite";
    std::vector<std::string> args = {"ingest", "--db", at};
    args.insert(args.end(), lab().record_folders.begin(), lab().record_folders.end());
    run(VRK_LAB_PROGRAM, args);
    return at;
  }();
  return path;
}

std::vector<std::string> answer_args(const std::string& command) {
  std::vector<std::string> args = {command, "--db", store()};
  args.insert(args.end(), kWindow.begin(), kWindow.end());
  return args;
}

// The queries of `command` as a script for the sqlite3 shell.
std::string script_of(const std::string& command) {
  std::string script = lab().folder / (command + ".sql");
  std::vector<std::string> args = answer_args(command);
  args.push_back("--explain");
  std::string text;
  if (vrk::lab::lab_command(
          args, vrk::base::Environment(), [&](std::string_view out) { text += out; }, [](std::string_view) {}) != 0) {
    throw std::runtime_error("vrk-lab " + command + " --explain failed");
  }
  vrk::testing::write_file(script, text);
  return script;
}

template <class Timed>
void passes(benchmark::State& state, Timed timed) {
  try {
    for ([[maybe_unused]] auto _ : state) timed();
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

void BM_Shell(benchmark::State& state, const std::string& command) {
  std::string script;
  try {
    script = script_of(command);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
    return;
  }
  passes(state, [&] { run("/usr/bin/sqlite3", {store(), ".read " + script}); });
}

void BM_Answer(benchmark::State& state, const std::string& command) {
  std::vector<std::string> args;
  try {
    args = answer_args(command);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
    return;
  }
  if (command == "page") {
    args.push_back("-o");
    args.push_back(lab().folder / "lab.html");
  }
  passes(state, [&] { run(VRK_LAB_PROGRAM, args); });
}

}  // namespace

void register_answer_benchmarks() {
  benchmark::RegisterBenchmark("lab_answer_cards/baseline", BM_Shell, std::string("cards"))
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("lab_answer_cards/answer", BM_Answer, std::string("cards"))
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("lab_answer_tests/baseline", BM_Shell, std::string("tests"))
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("lab_answer_tests/answer", BM_Answer, std::string("tests"))
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("lab_answer_slow/baseline", BM_Shell, std::string("slow"))
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("lab_answer_slow/answer", BM_Answer, std::string("slow"))
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("lab_answer_page/baseline", BM_Answer, std::string("cards"))
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("lab_answer_page/page", BM_Answer, std::string("page"))
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

}  // namespace vrk::lab_bench
