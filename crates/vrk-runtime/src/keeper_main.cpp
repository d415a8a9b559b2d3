// vrk-keeper CONTROL_FD GRACE_NS: the runner keeper a suite starts for
// itself (keeper_server.h). Not meant to be run by hand.
#include <chrono>
#include <cstdint>
#include <optional>

#include "keeper_server.h"
#include "vrk/base/file.h"
#include "vrk/base/number.h"

// Turns two numeric arguments, an inherited socket descriptor and a grace period in nanoseconds,
// into the options for serve(), whose result becomes the exit status; a bad command line exits
// with 2 before the descriptor is used.
int main(int argc, char** argv) {
  const auto number = [&](int index) -> std::optional<std::uint64_t> {
    if (index >= argc) return std::nullopt;
    const auto parsed = vrk::base::parse_u64(argv[index]);
    return parsed ? std::optional<std::uint64_t>(*parsed) : std::nullopt;
  };
  const std::optional<std::uint64_t> control = number(1);
  const std::optional<std::uint64_t> grace = number(2);
  // The upper bound keeps the descriptor within int for the cast below: 1073741824 still passes,
  // 1073741825 gets the usage text.
  if (argc != 3 || !control || !grace || *control > (1U << 30U)) {
    vrk::base::write_all(2, "usage: vrk-keeper CONTROL_FD GRACE_NS (started by hardware_e2e, not by hand)\n");
    return 2;
  }
  return vrk::e2e::keeper::serve(vrk::e2e::keeper::ServerOptions{.control_fd = static_cast<int>(*control),
                                                                 .grace = std::chrono::nanoseconds(*grace)});
}
