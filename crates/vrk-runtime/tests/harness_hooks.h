// The harness's entry hooks and child output, as the suite uses them. A
// harness without them yet (VRK_HARNESS_HAS_HOOKS 0, found when the build is
// configured) is served here: the suite's settings are read before the entry
// runs, a stopping signal ends the process as it always did, and runner output
// goes where the test's own standard error goes. Any thread may call
// child_output; test_main is for the main thread.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vrk/base/environment.h"
#include "vrk/harness.h"

namespace vrk::e2e {

#if VRK_HARNESS_HAS_HOOKS

using harness::EntryHooks;

inline void child_output(std::string_view bytes) { harness::child_output(bytes); }

inline void test_main(std::span<const harness::TestEntry> catalogue, const EntryHooks& hooks) {
  harness::test_main(catalogue, hooks);
}

#else

struct EntryHooks {
  std::function<std::optional<std::string>(const base::Environment&)> configure;
  std::function<void(int signo)> interrupt;
};

inline void child_output(std::string_view bytes) { harness::eprint(bytes); }

inline void test_main(std::span<const harness::TestEntry> catalogue, const EntryHooks& hooks) {
  if (hooks.configure) {
    if (const std::optional<std::string> unusable = hooks.configure(base::Environment::of_process())) {
      std::fprintf(stderr, "thread 'main' panicked:\n%s\n", unusable->c_str());
      std::exit(101);
    }
  }
  harness::test_main(catalogue);
}

#endif

}  // namespace vrk::e2e
