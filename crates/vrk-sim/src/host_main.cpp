// vrk-host-e2e: moves data between host and tiles as the VRK_HOST_TEST_ variables say and checks every byte.
// Single-threaded; exit statuses as in runner.h.
#include "vrk/sim/runner.h"

int main() {
  using namespace vrk::sim;
  return runner_main(Runner::Host, Environment::of_process(), parse_host_config, run_host);
}
