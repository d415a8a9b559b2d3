// A stand-in for the four runners when only the cost of starting one is
// wanted: it does no work, except that it copies a prepared valid cycle
// profile to VRK_PROFILE_OUTPUT when that is set, as the GEMM runner writes
// one. Single-threaded; exit status 0 on success, 1 when the copy fails.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "vrk/base/fd.h"
#include "vrk/base/file.h"
#include "vrk/contract.h"

int main() {
  // The one variable it reads, with getenv rather than a snapshot of the
  // whole environment: a stand-in should cost as little as it can.
  const char* output = std::getenv(vrk::contract::variables::kProfileOutput.data());
  if (output == nullptr) return 0;
  const auto profile = vrk::base::read_file(VRK_TRIVIAL_PROFILE);
  if (!profile) return 1;
  vrk::base::UniqueFd to(open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!to.valid()) return 1;
  return vrk::base::write_all(to.get(), *profile) == 0 && to.close() == 0 ? 0 : 1;
}
