// Both threads are started before the run and detached: the waiting thread
// blocks in sigwaitinfo for the life of the process, and a signal after the
// run ends the process as it would without the harness; the stop's own
// thread waits for the one stop there can be and runs it. Starting it up
// front means a stop never needs a thread the system may no longer give.
#include "stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "vrk/base/signal.h"

namespace vrk::harness {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Hands the stop's signal from the waiting thread to the stop's thread.
class Handoff {
 public:
  void post(int signo) {
    {
      const std::scoped_lock lock(mutex_);
      signo_ = signo;
    }
    posted_.notify_one();
  }
  int wait() {
    std::unique_lock lock(mutex_);
    posted_.wait(lock, [&] { return signo_ != 0; });
    return signo_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  int signo_ = 0;
};

// Runs `body` on a detached thread started through `create`: 0, or the
// error number of the start.
int start_detached(CreateThread create, std::function<void()> body) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0) return rc;
  int rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  if (rc == 0) {
    rc = create(
        &thread, &attr,
        [](void* raw) -> void* {
          const std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(raw));
          (*run)();
          return nullptr;
        },
        owned.get());
  }
  pthread_attr_destroy(&attr);
  if (rc == 0) static_cast<void>(owned.release());  // the thread owns it now
  return rc;
}

}  // namespace

int watch_stop_signals(const std::shared_ptr<RunChannel>& channel, std::function<void(int signo)> interrupt,
                       CreateThread create) {
  sigset_t set;
  sigemptyset(&set);
  bool any = false;
  for (const int signo : kStopSignals) {
    struct sigaction current {};
    if (sigaction(signo, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&set, signo);
    any = true;
  }
  if (!any) return 0;
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &set, &previous);
  auto handoff = std::make_shared<Handoff>();
  // The hook may take a while (a runner given time to die) on the stop's
  // thread, while the waiting thread goes back to waiting, so that a second
  // signal is not held up by it.
  int rc = start_detached(create, [handoff, channel, interrupt = std::move(interrupt)] {
    const int signo = handoff->wait();
    if (interrupt) interrupt(signo);
    channel->interrupt();
  });
  if (rc == 0) {
    rc = start_detached(create, [set, channel, handoff] {
      while (true) {
        siginfo_t info;
        const int signo = sigwaitinfo(&set, &info);
        if (signo < 0) continue;  // interrupted by a signal outside the set
        if (!channel->stop(signo)) base::die_by_signal(signo);
        handoff->post(signo);
      }
    });
  }
  // Nobody would take them: the signals act as they did before.
  if (rc != 0) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return rc;
}

}  // namespace vrk::harness
