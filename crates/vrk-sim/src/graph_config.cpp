// The hardware runner's variable: which exchange graph to build.
#include "values.h"
#include "variables.h"
#include "vrk/sim/runner.h"

namespace vrk::sim {

using values::bad;
using values::lookup;
using values::missing;

// Parsing compares against these same strings, so renaming a graph here also changes the value
// that selects it.
std::string_view graph_name(Graph graph) {
  switch (graph) {
    case Graph::Fanout: return "fanout";
    case Graph::Reduction: return "reduction";
    case Graph::Permutation: return "permutation";
    case Graph::ReductionPermutation: return "reduction-permutation";
    case Graph::Multicast: return "multicast";
  }
  return "unknown";
}

// The variable has no default. Its value must equal one of the names exactly, so "Fanout" is
// refused, and both errors list the choices.
Result<GraphConfig, ConfigError> parse_graph_config(const Environment& env) {
  constexpr std::string_view kVariable = variables::kGraphTest;
  constexpr const char* kChoices = "expected fanout, reduction, permutation, reduction-permutation or multicast";
  std::optional<std::string> value = lookup(env, kVariable);
  if (!value) return vrk::err(missing(kVariable, kChoices));
  // A graph can be chosen only if it stands in this list, so a new enumerator needs an entry here
  // as well as a name in graph_name.
  for (Graph graph :
       {Graph::Fanout, Graph::Reduction, Graph::Permutation, Graph::ReductionPermutation, Graph::Multicast}) {
    if (*value == graph_name(graph)) return GraphConfig{graph};
  }
  return vrk::err(bad(kVariable, *value, std::string("unknown graph; ") + kChoices));
}

}  // namespace vrk::sim
