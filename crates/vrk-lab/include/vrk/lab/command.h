// The vrk-lab command line: its subcommands and what each prints, as a
// function of the arguments and the environment, so that tests run it in
// process. Standard output and error are handed in as sinks. One thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vrk/base/environment.h"

namespace vrk::lab {

using Sink = std::function<void(std::string_view)>;

// Exit statuses: 0 done, 1 a record refused, 2 a usage error or a store
// that cannot be used.
inline constexpr int kRefused = 1;
inline constexpr int kUsage = 2;

// Runs `vrk-lab ARGS...` (`args` without the program name): the exit status.
int lab_command(const std::vector<std::string>& args, const base::Environment& env, const Sink& out, const Sink& err);

}  // namespace vrk::lab
