// The randomized runner's variable: the seed of its generator.
#include "values.h"
#include "variables.h"
#include "vrk/sim/runner.h"

namespace vrk::sim {

using values::bad;
using values::lookup;
using values::missing;
using values::parse_number;

// There is no fallback seed, since the graphs and data follow from it and the caller has to know
// it to repeat a run. 0 is not treated specially.
Result<RandomConfig, ConfigError> parse_random_config(const Environment& env) {
  constexpr std::string_view kVariable = variables::kRandomSeed;
  std::optional<std::string> value = lookup(env, kVariable);
  if (!value) return vrk::err(missing(kVariable, "expected an unsigned 64-bit decimal seed"));
  std::optional<std::uint64_t> seed = parse_number(*value);
  if (!seed) return vrk::err(bad(kVariable, *value, "not an unsigned 64-bit decimal number"));
  return RandomConfig{*seed};
}

}  // namespace vrk::sim
