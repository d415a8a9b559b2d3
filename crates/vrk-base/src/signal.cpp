/*
 * Looks up a signal's name by number, and ends the process through a signal's default action so
 * that its parent sees a death by signal.
 */
#include "vrk/base/signal.h"

#include <signal.h>

#include <array>
#include <cstdlib>

namespace vrk::base {

std::optional<std::string_view> signal_name(int signo) {
  // The index is the signal number, in the order Linux uses on x86 and ARM; slot 0 is a filler
  // that the range check keeps from being returned.
  static constexpr std::array<std::string_view, 32> kNames = {
      "",          "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",   "SIGTRAP", "SIGABRT", "SIGBUS",
      "SIGFPE",    "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",  "SIGPIPE", "SIGALRM", "SIGTERM",
      "SIGSTKFLT", "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",  "SIGTTIN", "SIGTTOU", "SIGURG",
      "SIGXCPU",   "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",   "SIGPWR",  "SIGSYS",
  };
  if (signo < 1 || signo >= static_cast<int>(kNames.size())) return std::nullopt;
  return kNames[static_cast<std::size_t>(signo)];
}

void die_by_signal(int signo) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signo, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  // While blocked, the signal would stay pending and raise would return with the process still
  // alive.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signo);
  // Reached when the default action does not end the process: SIGCHLD, 17 here, gives exit status
  // 145.
  std::_Exit(128 + signo);
}

}  // namespace vrk::base
