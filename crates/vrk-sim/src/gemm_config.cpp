// The GEMM runner's variables: the matrix dimension and the profile path.
#include "values.h"
#include "variables.h"
#include "vrk/sim/runner.h"

namespace vrk::sim {

using values::bad;
using values::lookup;
using values::missing;
using values::parse_number;

// The dimension is optional and keeps the default of GemmConfig when unset, while the output path
// is required. The first value that fails ends the parse with an error naming its variable.
Result<GemmConfig, ConfigError> parse_gemm_config(const Environment& env) {
  constexpr std::string_view kDimension = variables::kGemmDimension;
  constexpr std::string_view kOutput = variables::kProfileOutput;
  GemmConfig config;
  if (std::optional<std::string> value = lookup(env, kDimension)) {
    std::optional<std::uint64_t> dimension = parse_number(*value);
    if (!dimension) return vrk::err(bad(kDimension, *value, "not a decimal number"));
    // The range is tested on the 64-bit number, so the narrowing below cannot change it. 20 is
    // refused because it leaves 4 over, and 0 fails the lower bound although it divides by 8.
    if (*dimension < 8 || *dimension > 256 || *dimension % 8 != 0) {
      return vrk::err(bad(kDimension, *value, "the dimension must be a multiple of 8 from 8 to 256"));
    }
    config.dimension = static_cast<std::uint32_t>(*dimension);
  }
  std::optional<std::string> output = lookup(env, kOutput);
  if (!output) return vrk::err(missing(kOutput, "expected the path of the profile file to write"));
  if (output->back() == '/') return vrk::err(bad(kOutput, *output, "names a folder, not a file"));
  config.profile_output = *output;
  return config;
}

}  // namespace vrk::sim
