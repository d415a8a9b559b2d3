// The suite's process entry: the catalogue handed to the harness, which reads
// the command line and environment and settles the exit status, with the
// suite's hooks around one runner supervisor that lives as long as the run:
// its settings read from the harness's environment snapshot, each body run
// with it, its runners ended when a signal stops the run or the harness ends
// the process while tests still run, and its run record (VRK_RUN_RECORD)
// told of the run's start, each result and the end.
#include <optional>
#include <string>

#include "vrk/harness.h"
#include "vrk/runtime/catalogue.h"
#include "vrk/runtime/launch.h"
#include "vrk/runtime/runner_folder.h"
#include "vrk/runtime/supervisor.h"

int main() {
  // A program built to be moved has its runner folder relative to its own
  // executable; a folder that cannot be found is only a problem when
  // VRK_RUNNER_DIR does not name one either, which configure tells.
  const vrk::Result<std::string, std::string> runner_dir = vrk::e2e::own_runner_dir(vrk::e2e::kRunnerDir);
  vrk::e2e::RunnerSupervisor supervisor(runner_dir ? *runner_dir : std::string());
  const vrk::harness::EntryHooks hooks{
      .configure = [&](const vrk::base::Environment& env) -> std::optional<std::string> {
        if (std::optional<std::string> unusable = supervisor.configure(env)) return unusable;
        if (!runner_dir && !supervisor.settings().runner_dir) return runner_dir.error();
        return std::nullopt;
      },
      .interrupt = [&](int signo) { supervisor.interrupt(signo); },
      .context = vrk::harness::TestContext::of(supervisor),
      .before_exit = [&] { supervisor.stop(); },
      .run_start = [&](const vrk::harness::RunStart& start) { return supervisor.record().start(start); },
      .test_end = [&](const vrk::harness::TestEnd& end) { supervisor.record().test_end(end); },
      .run_end = [&](const vrk::harness::RunEnd& end) { supervisor.record().run_end(end); },
  };
  vrk::harness::test_main(vrk::e2e::catalogue(), hooks);
  return 0;
}
