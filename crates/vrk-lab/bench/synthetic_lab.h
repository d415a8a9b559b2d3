// What the lab's benchmarks share: the synthetic lab, written once by
// vrk-lab-synth (its record folders and the CSV of the rows the store holds
// after ingesting them), and a program run to its end. Main thread only.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bare_spawn.h"
#include "vrk/testing/scratch_folder.h"

namespace vrk::lab_bench {

// The synthetic lab, written once: its record folders and the CSV of the
// rows the store holds after ingesting them.
struct Lab {
  vrk::testing::ScratchFolder folder{"vrk-lab-bench"};
  std::vector<std::string> record_folders;
  std::string csv;

  Lab() {
    const char* hosts = std::getenv("VRK_LAB_BENCH_HOSTS");
    const std::string records = folder / "records";
    csv = folder / "csv";
    const vrk::bench::Environment environment;
    const vrk::bench::Quiet quiet;
    const std::string host_count = hosts != nullptr && *hosts != '\0' ? hosts : "10";
    if (!vrk::bench::succeeded(vrk::bench::spawn_and_wait(
            VRK_LAB_SYNTH, {"--hosts", host_count.c_str(), "--csv", csv.c_str(), records.c_str()}, environment.get(),
            quiet.get()))) {
      throw std::runtime_error("vrk-lab-synth failed");
    }
    for (const auto& night : std::filesystem::directory_iterator(records)) record_folders.push_back(night.path());
  }
};

inline Lab& lab() {
  static Lab the_lab;
  return the_lab;
}

inline void run(const std::string& program, const std::vector<std::string>& argv) {
  const vrk::bench::Environment environment;
  const vrk::bench::Quiet quiet;
  std::vector<const char*> args;
  args.reserve(argv.size());
  for (const std::string& arg : argv) args.push_back(arg.c_str());
  if (!vrk::bench::succeeded(vrk::bench::spawn_and_wait(program.c_str(), args, environment.get(), quiet.get()))) {
    throw std::runtime_error(program + " failed");
  }
}

// The answers' figures (answers_bench.cpp).
void register_answer_benchmarks();

}  // namespace vrk::lab_bench
