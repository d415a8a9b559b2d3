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
// thread started after inherits the mask, and starts the thread that waits
// for them. A signal the process ignores is left alone (a run under nohup
// keeps ignoring SIGHUP). On a signal, the thread stops the run
// (channel->stop), then on a further thread calls `interrupt` with it when
// set and wakes the run loop (channel->interrupt). A signal that comes after
// the channel closed, or while a stop is under way, ends the process at once
// by its default action. Call on the main thread before any other thread exists; the
// waiting thread lasts as long as the process.
void watch_stop_signals(std::shared_ptr<RunChannel> channel, std::function<void(int signo)> interrupt);

}  // namespace vrk::harness
