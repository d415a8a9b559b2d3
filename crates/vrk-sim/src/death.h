// How a runner ends itself for an exit, signal or core fault. Used by the
// runner frame only.
#pragma once

#include "vrk/sim/runner.h"

namespace vrk::sim::death {

// Signals whose default action ends the process, and those among them that
// also dump core.
bool terminates(int signal);
bool dumps_core(int signal);

// Ends the process by `signal` at its default disposition, with core dumps
// as large as the hard limit allows (`core`, from `env`'s TMPDIR or /tmp) or
// none.
[[noreturn]] void die_by(int signal, bool core, const Environment& env);

}  // namespace vrk::sim::death
