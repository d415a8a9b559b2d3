// The names of the VRK_ variables the runners read, in one place: the runner
// contract's (vrk/contract.h), which each runner's configuration reads, and
// the simulated card's own. The fault rules are checked against the same
// names. Used by the runner libraries only.
#pragma once

#include <string_view>

#include "vrk/contract.h"

namespace vrk::sim::variables {

// The contract's names, as variables::kCard and so on.
using namespace contract::variables;

// Every runner of the simulated card.
inline constexpr std::string_view kVerbose = "VRK_SIM_VERBOSE";
inline constexpr std::string_view kFault = "VRK_SIM_FAULT";
// Read by every runner of the simulated card, but not runner variables a
// fault rule may test: where the cards' locks live, and the seed that
// replays the draws of intermittent rules.
inline constexpr std::string_view kCardsDir = "VRK_SIM_CARDS_DIR";
inline constexpr std::string_view kFaultSeed = "VRK_SIM_FAULT_SEED";

}  // namespace vrk::sim::variables
