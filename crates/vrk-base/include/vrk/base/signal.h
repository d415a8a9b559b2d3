// Ending the calling process by a signal, as its parent expects to see it.
#pragma once

namespace vrk::base {

// Restores the default action of `signo`, unblocks it in the calling thread
// and raises it. A signal whose default action does not end the process
// (SIGCHLD, SIGWINCH, ...) ends it with exit status 128 + signo instead.
[[noreturn]] void die_by_signal(int signo);

}  // namespace vrk::base
