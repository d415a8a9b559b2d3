// The suite's process entry: the catalogue handed to the harness, which reads
// the command line and environment and settles the exit status, with the
// suite's hooks: its settings read from the harness's environment snapshot,
// and its runner ended when a signal stops the run.
#include <cstdlib>

#include "catalogue.h"
#include "launch.h"
#include "vrk/harness.h"

int main() {
  // A run that ends while a test waits for its runner must not leave it behind.
  std::atexit(vrk::e2e::stop_runners);
  std::at_quick_exit(vrk::e2e::stop_runners);
  const vrk::harness::EntryHooks hooks{
      .configure = [](const vrk::base::Environment& env) { return vrk::e2e::configure(env); },
      .interrupt = vrk::e2e::interrupt_runners,
  };
  vrk::harness::test_main(vrk::e2e::catalogue(), hooks);
  return 0;
}
