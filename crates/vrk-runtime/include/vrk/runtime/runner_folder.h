// Where a suite program built to be moved finds its runners: its built-in
// runner folder may start with kOriginMarker, which stands for the folder of
// the program's own executable. Pure functions, except own_runner_dir(),
// which reads /proc/self/exe; any thread.
#pragma once

#include <string>
#include <string_view>

#include "vrk/result.h"

namespace vrk::e2e {

// At the start of a built-in runner folder, followed by `/` or nothing: the
// folder of the program's executable, as in "$ORIGIN/../libexec/vrk".
inline constexpr std::string_view kOriginMarker = "$ORIGIN";

// `dir` with its leading kOriginMarker replaced by the folder of
// `executable` (an absolute path), made lexically normal; a `dir` without
// the marker as it is.
std::string resolve_runner_dir(std::string_view dir, std::string_view executable);

// `dir` resolved against this process's executable, which is looked up only
// when `dir` has the marker; or, when it cannot be, the message naming
// VRK_RUNNER_DIR as the way out: "VRK_RUNNER_DIR is not set, should be ...".
Result<std::string, std::string> own_runner_dir(std::string_view dir);

}  // namespace vrk::e2e
