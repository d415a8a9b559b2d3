// vrk-gemm-e2e: runs a blocked matrix product on the card, checks it and writes the cycle profile.
// Single-threaded; exit statuses as in runner.h.
#include "runner.h"

int main() {
  using namespace vrk::sim;
  return runner_main(Runner::Gemm, process_environment(), parse_gemm_config, run_gemm);
}
