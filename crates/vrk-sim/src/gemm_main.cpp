// vrk-gemm-e2e: runs a blocked matrix product on the card, checks it and writes the cycle profile.
// Single-threaded; exit statuses as in runner.h.
#include "vrk/sim/runner.h"

int main() {
  using namespace vrk::sim;
  return runner_main(Runner::Gemm, Environment::of_process(), parse_gemm_config, run_gemm);
}
