// vrk-lab's command run in process, for the tests of its answers: its exit
// status and what it printed on each stream.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vrk/base/environment.h"
#include "vrk/lab/command.h"

namespace vrk::lab::tests {

struct Ran {
  int status;
  std::string out;
  std::string err;
};

inline Ran lab(const std::vector<std::string>& args) {
  Ran ran{0, "", ""};
  ran.status = lab_command(
      args, base::Environment(), [&](std::string_view text) { ran.out += text; },
      [&](std::string_view text) { ran.err += text; });
  return ran;
}

}  // namespace vrk::lab::tests
