// The suite's process entry: the catalogue handed to the harness, which reads
// the command line and environment and settles the exit status, with the
// suite's hooks around one runner supervisor that lives as long as the run:
// its settings read from the harness's environment snapshot, each body run
// with it, its runners ended when a signal stops the run or the harness ends
// the process while tests still run.
#include "vrk/harness.h"
#include "vrk/runtime/catalogue.h"
#include "vrk/runtime/launch.h"
#include "vrk/runtime/supervisor.h"

int main() {
  vrk::e2e::RunnerSupervisor supervisor(vrk::e2e::kRunnerDir);
  const vrk::harness::EntryHooks hooks{
      .configure = [&](const vrk::base::Environment& env) { return supervisor.configure(env); },
      .interrupt = [&](int signo) { supervisor.interrupt(signo); },
      .run = [&](const vrk::harness::TestEntry& entry) { return vrk::e2e::run_test(entry, supervisor); },
      .before_exit = [&] { supervisor.stop(); },
  };
  vrk::harness::test_main(vrk::e2e::catalogue(), hooks);
  return 0;
}
