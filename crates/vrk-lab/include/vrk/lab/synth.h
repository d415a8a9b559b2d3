// A synthetic lab: the run records of many hosts over many nights, drawn
// from a seed, with faults planted where it says, for the speed figures and
// for rehearsing what the lab's answers should find. Each host runs the
// suite once per card every night (four jobs at once, sharing the host's
// cards, retrying a failed test once on another card), so a year of 250
// hosts with 4 cards and 18 tests holds about 6.6 million attempts. Pure
// apart from the files it writes; one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vrk/result.h"

namespace vrk::lab {

// A test of the suite as the lab sees it: its name and its last launch.
struct SynthTest {
  std::string name;
  std::string runner;
  std::string launch;
  bool gemm = false;  // the test that reads a cycle profile
};

struct SynthSpec {
  std::uint64_t seed = 1;
  int hosts = 250;
  int cards = 4;
  int nights = 365;
  std::int64_t first_night_ms = 1735696800000;  // 2025-01-01T02:00:00.000Z
  std::vector<SynthTest> tests;
};

// Where the faults are: what the lab's answers should name, and nothing
// else. Hosts are named host-000, host-001, ...; cards 0, 1, ...
struct PlantedFaults {
  std::string dead_host;  // its card `dead_card` fails every launch from `dead_from` on
  int dead_card = 0;
  int dead_from = 0;              // night index
  std::string intermittent_host;  // its card fails 30% of its launches all year
  int intermittent_card = 0;
  std::string slow_host;  // its card takes 20 to 160 ms more a launch from `slow_from` on
  int slow_card = 0;
  int slow_from = 0;
  std::string flaky_test;   // fails 3% of its attempts on any card
  std::string broken_test;  // fails on every card on night `broken_night`
  int broken_night = 0;
  std::string broken_build;

  // One line per fault, as vrk-lab-synth prints them.
  std::string describe(std::int64_t first_night_ms) const;
};

// The faults a lab of this shape plants: different hosts, drawn from the seed. Needs at
// least 3 hosts, 2 cards, 3 nights and 2 tests.
Result<PlantedFaults, std::string> plan_faults(const SynthSpec& spec);

// Writes the lab's records under `folder`, one folder per night
// (YYYY-MM-DD) and one file per run (<host>-job<j>.jsonl), through the
// record's writer. With `csv_folder`, also the rows the store would hold
// after ingesting them all in that order, one CSV file per table. The
// number of records, or a message naming what could not be written.
Result<std::size_t, std::string> write_lab(const SynthSpec& spec, const PlantedFaults& faults,
                                           const std::string& folder, const std::optional<std::string>& csv_folder);

}  // namespace vrk::lab
