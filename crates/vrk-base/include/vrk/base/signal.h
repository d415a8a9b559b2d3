// Signals: their conventional names, and ending the calling process by one
// as its parent expects to see it.
#pragma once

#include <optional>
#include <string_view>

namespace vrk::base {

// "SIGHUP" for 1 to "SIGSYS" for 31, numbered as on Linux for x86-64;
// nullopt for any other number (real-time signals have no fixed name).
std::optional<std::string_view> signal_name(int signo);

// Restores the default action of `signo`, unblocks it in the calling thread
// and raises it. A signal whose default action does not end the process
// (SIGCHLD, SIGWINCH, ...) ends it with exit status 128 + signo instead.
[[noreturn]] void die_by_signal(int signo);

}  // namespace vrk::base
