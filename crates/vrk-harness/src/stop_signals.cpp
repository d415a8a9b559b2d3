// The waiting thread is detached: it blocks in sigwaitinfo for the life of
// the process, and a signal after the run ends the process as it would
// without the harness. The stop itself runs on a thread of its own.
#include "stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

#include "vrk/base/signal.h"

namespace vrk::harness {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

}  // namespace

void watch_stop_signals(std::shared_ptr<RunChannel> channel, std::function<void(int signo)> interrupt) {
  sigset_t set;
  sigemptyset(&set);
  bool any = false;
  for (const int signo : kStopSignals) {
    struct sigaction current {};
    if (sigaction(signo, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&set, signo);
    any = true;
  }
  if (!any) return;
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, channel = std::move(channel), interrupt = std::move(interrupt)] {
    while (true) {
      siginfo_t info;
      const int signo = sigwaitinfo(&set, &info);
      if (signo < 0) continue;  // interrupted by a signal outside the set
      if (!channel->stop(signo)) base::die_by_signal(signo);
      // The hook may take a while (a runner given time to die); this thread
      // goes back to waiting, so that a second signal is not held up by it.
      std::thread([signo, channel, interrupt] {
        if (interrupt) interrupt(signo);
        channel->interrupt();
      }).detach();
    }
  }).detach();
}

}  // namespace vrk::harness
