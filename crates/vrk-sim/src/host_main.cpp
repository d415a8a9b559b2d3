// vrk-host-e2e: moves data between host and tiles as the VRK_HOST_TEST_ variables say and checks every byte.
// Single-threaded; exit statuses as in runner.h.
#include "runner.h"

int main() {
  using namespace vrk::sim;
  return runner_main(Runner::Host, process_environment(), parse_host_config, run_host);
}
