// vrk-hardware-e2e: builds the exchange graph VRK_GRAPH_TEST names over all 1472 tiles and checks every
// tile's result. Single-threaded; exit statuses as in runner.h.
#include "vrk/sim/runner.h"

int main() {
  using namespace vrk::sim;
  return runner_main(Runner::Hardware, Environment::of_process(), parse_graph_config, run_graph);
}
