// The suite's process entry: the catalogue handed to the harness, which reads
// the command line and environment and settles the exit status.
#include <cstdlib>

#include "catalogue.h"

int main() {
  // A run stopped while a test waits for its runner must not leave it behind.
  std::atexit(vrk::e2e::stop_runners);
  std::at_quick_exit(vrk::e2e::stop_runners);
  vrk::harness::test_main(vrk::e2e::catalogue());
  return 0;
}
