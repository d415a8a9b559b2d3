// A hardware test run once, or again after a failure on another card
// (VRK_CARD_RETRIES): its attempts told to the harness, which reports them
// and the verdict, and the verdict to the pool of cards, which counts it
// against the cards the test failed on. Called on the test's thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "vrk/result.h"
#include "vrk/runtime/card_pool.h"
#include "vrk/runtime/supervisor.h"

namespace vrk::e2e {

// Runs `attempt`, the test's body with its card record, once; with retries
// on, again after each failure, up to that many more times, each from the
// start on a card the test has not used yet (the same one when the pool has
// no other). Returns what the harness is to make of the test: success, or
// the last attempt's failure (already reported into the test's output). A
// failure without retries throws on as the body threw it. No attempt follows
// one that got no card or one that a stop of the run ended.
// With a run record, every attempt of the test `name` gets its line.
Result<void, std::string> run_attempts(RunnerSupervisor& supervisor, std::string_view name,
                                       const std::function<void(TestCards&)>& attempt);

}  // namespace vrk::e2e
