// The harness entry with the hooks its own tests need. Main thread only.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "run.h"
#include "vrk/harness.h"

namespace vrk::harness {

// test_main with the run loop's hooks as well, for test catalogues of the
// harness.
void test_main(std::span<const TestEntry> catalogue, const EntryHooks& hooks, const RunHooks& run_hooks);

// The process's arguments, the program path first: none without /proc, or
// the errno of a /proc/self/cmdline that cannot be read.
Result<std::vector<std::string>, int> process_args();

}  // namespace vrk::harness
