// The runner keeper's side: the program vrk-keeper, which the suite starts
// once and which starts every runner for it, as the child subreaper of all
// of them. A runner leads a process group of its own and gets only its
// standard streams and the card's lock; a signal the suite sends it goes to
// its whole tree; once it has ended, whatever it left behind is ended
// (SIGTERM, then SIGKILL after the grace period) before the suite hears of
// its end; and when the suite goes away, however it ends, every tree is
// killed. Single-threaded.
#pragma once

#include <chrono>

namespace vrk::e2e::keeper {

struct ServerOptions {
  int control_fd = -1;  // the keeper's end of the control socket
  // How long what a runner left behind has between SIGTERM and SIGKILL.
  std::chrono::nanoseconds grace{};
};

// Serves the suite until its control socket closes or the keeper is told to
// stop by SIGTERM, SIGINT or SIGHUP, then kills every process left under it
// and reaps it. The keeper's exit status: 0, or 1 when it could not set
// itself up (the reason on standard error).
int serve(const ServerOptions& options);

}  // namespace vrk::e2e::keeper
