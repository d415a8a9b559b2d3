// vrk-randomized-e2e: runs static exchange graphs drawn from VRK_RANDOM_SEED and checks every destination.
// Single-threaded; exit statuses as in runner.h.
#include "vrk/sim/runner.h"

int main() {
  using namespace vrk::sim;
  return runner_main(Runner::Randomized, Environment::of_process(), parse_random_config, run_randomized);
}
