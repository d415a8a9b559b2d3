#include "vrk/base/signal.h"

#include <signal.h>

#include <cstdlib>

namespace vrk::base {

void die_by_signal(int signo) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signo, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signo);
  std::_Exit(128 + signo);
}

}  // namespace vrk::base
