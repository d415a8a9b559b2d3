// vrk-lab-synth: writes a synthetic lab's run records (vrk/lab/synth.h) for
// the suite's own tests, as the catalogue has them, and prints the faults
// it planted.
//   vrk-lab-synth [--seed N] [--hosts N] [--cards N] [--nights N] [--csv FOLDER] FOLDER
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "vrk/base/number.h"
#include "vrk/lab/synth.h"
#include "vrk/runtime/catalogue.h"
#include "vrk/runtime/launch.h"

namespace {

constexpr const char* kUsage =
    "usage: vrk-lab-synth [--seed N] [--hosts N] [--cards N] [--nights N] [--csv FOLDER] FOLDER\n";

// Status 2 marks wrong usage; a lab that could not be written ends with 1.
int usage(const std::string& message) {
  std::fprintf(stderr, "vrk-lab-synth: %s\n%s", message.c_str(), kUsage);
  return 2;
}

int run(int argc, char** argv) {
  vrk::lab::SynthSpec spec;
  std::optional<std::string> csv;
  std::optional<std::string> folder;
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An option given last, without its value, matches neither of the first two branches and is
    // refused as unexpected.
    if (arg == "--csv" && i + 1 < args.size()) {
      csv = args[++i];
    } else if ((arg == "--seed" || arg == "--hosts" || arg == "--cards" || arg == "--nights") && i + 1 < args.size()) {
      // `arg` still refers to the option after `i` moves on to its value, so the comparisons below
      // see the name.
      const auto value = vrk::base::parse_u64(args[++i]);
      // The limit holds for the seed too, and keeps the casts to int in range.
      if (!value || *value > 100000) return usage(arg + " needs a number");
      if (arg == "--seed") spec.seed = *value;
      if (arg == "--hosts") spec.hosts = static_cast<int>(*value);
      if (arg == "--cards") spec.cards = static_cast<int>(*value);
      if (arg == "--nights") spec.nights = static_cast<int>(*value);
    } else if (!arg.starts_with("-") && !folder) {
      // Only the first plain argument is the folder; a second one is refused.
      folder = arg;
    } else {
      return usage("unexpected " + arg);
    }
  }
  if (!folder) return usage("no FOLDER given");
  // The suite's own tests, each with its last launch.
  for (const vrk::e2e::TestLaunches& test : vrk::e2e::suite_launches("/tmp/vrk-lab-synth.capnp")) {
    // Relies on every test having at least one launch.
    const vrk::e2e::Launch& last = test.launches.back();
    spec.tests.push_back({.name = std::string(test.test),
                          .runner = std::string(vrk::e2e::runner_name(last.runner)),
                          .launch = last.launch_text,
                          .gemm = last.runner == vrk::e2e::Runner::Gemm});
  }
  // Sizes too small for the planted faults come back as an error here, before anything is written,
  // and count as wrong usage.
  const auto faults = vrk::lab::plan_faults(spec);
  if (!faults) return usage(faults.error());
  const auto written = vrk::lab::write_lab(spec, *faults, *folder, csv);
  if (!written) {
    std::fprintf(stderr, "vrk-lab-synth: %s\n", written.error().c_str());
    return 1;
  }
  // Reached only when every record is written, so a failed run prints no faults.
  std::printf("%s%zu records in %s\n", faults->describe(spec.first_night_ms).c_str(), *written, folder->c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Turns an exception into a message and status 1 instead of an abort.
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vrk-lab-synth: %s\n", error.what());
    return 1;
  }
}
