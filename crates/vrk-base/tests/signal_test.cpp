#include "vrk/base/signal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace vrk::base {
namespace {

// In a child that ignores and blocks the signal, as a process that handles
// its signals on a thread of its own does: the parent still sees the signal,
// or 128 + signo for one whose default is to be ignored.
TEST(DieBySignal, EndsAsTheParentExpectsEvenWhenIgnoredAndBlocked) {
  struct Case {
    int signo;
    bool signalled;
  };
  for (const Case c : {Case{SIGTERM, true}, Case{SIGINT, true}, Case{SIGHUP, true}, Case{SIGCHLD, false}}) {
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      signal(c.signo, SIG_IGN);
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, c.signo);
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      die_by_signal(c.signo);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (c.signalled) {
      ASSERT_TRUE(WIFSIGNALED(status)) << c.signo;
      EXPECT_EQ(WTERMSIG(status), c.signo);
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << c.signo;
      EXPECT_EQ(WEXITSTATUS(status), 128 + c.signo);
    }
  }
}

// Every name the status texts use, against the C library's own abbreviation
// (which calls 29 by its other name, SIGPOLL).
TEST(SignalName, NamesTheThirtyOneClassicSignalsOnly) {
  for (int signo = 1; signo <= 31; ++signo) {
    const std::optional<std::string_view> name = signal_name(signo);
    ASSERT_TRUE(name.has_value()) << signo;
    EXPECT_EQ(*name, signo == SIGIO ? "SIGIO" : "SIG" + std::string(sigabbrev_np(signo))) << signo;
  }
  for (const int signo : {0, -1, 32, 34, SIGRTMAX, 65}) EXPECT_FALSE(signal_name(signo).has_value()) << signo;
}

}  // namespace
}  // namespace vrk::base
