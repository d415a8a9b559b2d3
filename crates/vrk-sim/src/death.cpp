// Process death for the exit, signal and core faults; see death.h.
#include "death.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <set>
#include <string>

#include "vrk/base/signal.h"

namespace vrk::sim::death {

bool terminates(int signal) {
  static const std::set<int> kNotTerminating = {SIGCHLD, SIGCONT, SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU, SIGURG, SIGWINCH};
  if (signal >= 1 && signal <= 31) return !kNotTerminating.contains(signal);
  return signal >= SIGRTMIN && signal <= SIGRTMAX;
}

bool dumps_core(int signal) {
  static const std::set<int> kCore = {SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                                      SIGFPE,  SIGSEGV, SIGXCPU, SIGXFSZ, SIGSYS};
  return kCore.contains(signal);
}

[[noreturn]] void die_by(int signal, bool core, const Environment& env) {
  struct rlimit limit = {};
  getrlimit(RLIMIT_CORE, &limit);
  if (core) {
    // As large a core as the hard limit allows; with a hard limit of 0, or a
    // system that does not write cores, the process dies without one.
    limit.rlim_cur = limit.rlim_max;
    prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    // A core pattern with a relative path writes into the working
    // directory; keep that out of the caller's tree.
    const std::optional<std::string_view> tmp = env.get("TMPDIR");
    if (!tmp || tmp->empty() || chdir(std::string(*tmp).c_str()) != 0) {
      if (chdir("/tmp") != 0) {
        // Stay where we are; the core, if any, lands in the working directory.
      }
    }
  } else {
    limit.rlim_cur = 0;
  }
  setrlimit(RLIMIT_CORE, &limit);
  base::die_by_signal(signal);
}

}  // namespace vrk::sim::death
