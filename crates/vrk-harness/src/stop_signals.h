// Runs stopped from outside: SIGINT, SIGTERM and SIGHUP are blocked in every
// thread and taken by one thread of the harness, which stops the run through
// its channel. No asynchronous handler is involved, so the stop may do
// anything a thread may do.
#pragma once

#include <functional>
#include <memory>

#include "run.h"

namespace vrk::harness {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, so that every
// thread started after inherits the mask, and starts, through `create`, the
// thread that waits for them and the thread a stop runs on. A signal the
// process ignores is left alone (a run under nohup keeps ignoring SIGHUP).
// On a signal, the waiting thread stops the run (channel->stop), then the
// stop's thread calls `interrupt` with it when set and wakes the run loop
// (channel->interrupt). A signal that comes after the channel closed, or
// while a stop is under way, ends the process at once by its default
// action. Returns 0, or the error number of a thread that could not be
// started, with the signals unblocked again. Call on the main thread before
// any other thread exists; the threads last as long as the process.
int watch_stop_signals(const std::shared_ptr<RunChannel>& channel, std::function<void(int signo)> interrupt,
                       CreateThread create);

}  // namespace vrk::harness
