// The names of the VRK_ variables the runners read, in one place: each
// runner's configuration reads them by these names, and the fault rules are
// checked against the same names. Used by the runner libraries only.
#pragma once

#include <string_view>

namespace vrk::sim::variables {

// Every runner.
inline constexpr std::string_view kCard = "VRK_CARD";
inline constexpr std::string_view kVerbose = "VRK_SIM_VERBOSE";
inline constexpr std::string_view kFault = "VRK_SIM_FAULT";
// Read by every runner of the simulated card, but not runner variables a
// fault rule may test: where the cards' locks live, and the seed that
// replays the draws of intermittent rules.
inline constexpr std::string_view kCardsDir = "VRK_SIM_CARDS_DIR";
inline constexpr std::string_view kFaultSeed = "VRK_SIM_FAULT_SEED";

// vrk-hardware-e2e.
inline constexpr std::string_view kGraphTest = "VRK_GRAPH_TEST";

// vrk-host-e2e.
inline constexpr std::string_view kHostTile = "VRK_HOST_TEST_TILE";
inline constexpr std::string_view kHostTiles = "VRK_HOST_TEST_TILES";
inline constexpr std::string_view kHostBytes = "VRK_HOST_TEST_BYTES";
inline constexpr std::string_view kHostAddress = "VRK_HOST_TEST_ADDRESS";
inline constexpr std::string_view kHostD2hOnly = "VRK_HOST_TEST_D2H_ONLY";
inline constexpr std::string_view kHostRemoteD2h = "VRK_HOST_TEST_REMOTE_D2H";
inline constexpr std::string_view kHostComputeRelay = "VRK_HOST_TEST_COMPUTE_RELAY";
inline constexpr std::string_view kHostExchange = "VRK_HOST_TEST_EXCHANGE";
inline constexpr std::string_view kHostInitializedExchange = "VRK_HOST_TEST_INITIALIZED_EXCHANGE";

// vrk-randomized-e2e.
inline constexpr std::string_view kRandomSeed = "VRK_RANDOM_SEED";

// vrk-gemm-e2e.
inline constexpr std::string_view kGemmDimension = "VRK_GEMM_DIMENSION";
inline constexpr std::string_view kProfileOutput = "VRK_PROFILE_OUTPUT";

}  // namespace vrk::sim::variables
