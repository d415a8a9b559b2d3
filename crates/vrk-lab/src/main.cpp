// vrk-lab: the lab's store of run records. The command line is
// vrk/lab/command.h; this only hands it the process's arguments,
// environment and standard streams.
#include <signal.h>

#include <exception>
#include <string>
#include <vector>

#include "vrk/base/environment.h"
#include "vrk/base/file.h"
#include "vrk/lab/command.h"

int main(int argc, char** argv) {
  // A closed pipe on standard output makes writes fail rather than kill us
  // before the store's transaction is done.
  signal(SIGPIPE, SIG_IGN);
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return vrk::lab::lab_command(
        args, vrk::base::Environment::of_process(), [](std::string_view text) { vrk::base::write_all(1, text); },
        [](std::string_view text) { vrk::base::write_all(2, text); });
  } catch (const std::exception& error) {
    // Out of memory, say: the store's open transaction is rolled back when
    // the connection goes with the process.
    vrk::base::write_all(2, std::string("vrk-lab: ") + error.what() + "\n");
    return vrk::lab::kUsage;
  }
}
